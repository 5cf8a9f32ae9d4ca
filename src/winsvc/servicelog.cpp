/*
 * Sends the service's log lines to service.log in the data folder.
 */
#include "winsvc/servicelog.h"

#include "platform/folders.h"

namespace velmarin::winsvc {

void logf(std::string_view message) { platform::AppendDataLog("service.log", message); }

}  // namespace velmarin::winsvc
