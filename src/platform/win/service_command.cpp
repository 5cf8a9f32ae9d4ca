#include "platform/service_manager.h"

namespace velmarin::platform {

// The service manager finds the end of an unquoted path by its ".exe" suffix.
bool ServiceExeAlwaysQuoted() { return false; }

}  // namespace velmarin::platform
