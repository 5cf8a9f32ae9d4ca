#pragma once

// Whether ordinary users can change a file or folder, decided from its security descriptor
// alone, so that every case can be tried on descriptors built for the purpose.
//
// Only the machine's administrators, SYSTEM, TrustedInstaller and the account this process
// runs as are trusted. The owner must be one of them (an owner can always rewrite the
// permissions), and no allow entry that applies to the object itself may give anyone else a
// right that matters for its place on the tool's path. Deny entries are not counted, which
// can only make the answer stricter.

#include <windows.h>

namespace velmarin::platform::win {

// What an object is to the tool being checked, and so which rights matter.
enum class PathRole {
  Tool,        // the program: writing, deleting and re-permissioning it
  ToolFolder,  // the folder holding it: also adding files or folders (a planted DLL loads with the tool)
  Above,       // a folder further up: deleting, renaming or re-permissioning what it holds; adding
               // new names there changes nothing on the way (C:\ lets every user make folders)
};

// True when nobody but the trusted accounts (and `self`) can change the object in its role.
[[nodiscard]] bool protectedBy(PSECURITY_DESCRIPTOR sd, PathRole role, PSID self);

}  // namespace velmarin::platform::win
