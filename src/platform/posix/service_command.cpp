#include "platform/service_manager.h"

namespace velmarin::platform {

// Executables here carry no ".exe" suffix.
bool ServiceExeAlwaysQuoted() { return true; }

}  // namespace velmarin::platform
