#pragma once

// One schedule loop per machine.

namespace velmarin::platform {

// True when this process now holds the machine-wide schedule name for the rest of its life, or,
// only where that name cannot be created at all, the per-session one. False when another
// process holds it (or neither name can be created).
[[nodiscard]] bool HoldAgenda();

}  // namespace velmarin::platform
