#include "platform/launch.h"

namespace velmarin::platform {

// The service manager here (systemd) runs the program through its "service" command instead.
base::Result<bool> StartedAsService() { return false; }

}  // namespace velmarin::platform
