#pragma once

// The service's diagnostic log: service.log in the data folder, one line per
// event ("YYYY-MM-DD HH:MM:SS message"), appended by the service and by the
// elevated management commands alike.

#include <string_view>

namespace velmarin::winsvc {

// Appends one line with the local time in front. Opens and closes the file on
// every call so that lines of several processes interleave whole; failures drop
// the line silently.
void logf(std::string_view message);

}  // namespace velmarin::winsvc
