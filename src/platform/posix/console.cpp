#include "platform/console.h"

namespace velmarin::platform {

// A POSIX program started from a terminal already writes to it.
void AttachParentConsole() {}

}  // namespace velmarin::platform
