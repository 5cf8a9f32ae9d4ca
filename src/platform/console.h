#pragma once

// Console attachment for the commands that print.

namespace velmarin::platform {

// Lets a program without a console of its own print to the console it was typed in. Where the
// process already writes to its parent's terminal (POSIX), there is nothing to do.
void AttachParentConsole();

}  // namespace velmarin::platform
