#pragma once

// Whether ordinary users can change what a path leads to, decided over an injected lookup so
// that every case can be tried without the files (the real lookup is lstat and readlink).
//
// The path is walked one name at a time, the way the kernel resolves it: every folder passed
// through, and the folder holding every link followed, must be protected, and so must the entry
// the walk ends on. Protected means owned by root or by this process's own user, with neither
// the group nor others allowed to write (an ACL that grants anyone else write shows up in the
// group bits, which then hold its mask). A world-writable folder with the sticky bit, like /tmp,
// is not protected: its users can still add names that a path may lead through.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace velmarin::platform::posix {

// What lstat (and readlink, for a link) says about one entry.
struct Entry {
  enum class Kind { Folder, Link, Other };  // Other: a file or anything else that ends a walk
  Kind kind = Kind::Other;
  uid_t owner = 0;
  mode_t mode = 0;     // the permission bits
  std::string target;  // a link's contents
};

// Looks up one absolute path without following a final link; an errno when it cannot.
using Lookup = std::function<std::expected<Entry, int>(const std::string& path)>;

// Whether the entry is safe from users other than root and `self`.
[[nodiscard]] bool isProtected(const Entry& entry, uid_t self);

struct PathVerdict {
  enum class Kind {
    Protected,    // nobody but root and `self` can change where the path leads
    Unprotected,  // `where` (a folder on the way, or the entry itself) is open to others
    Failed,       // `where` could not be looked up: `error` is its errno
  };
  Kind kind = Kind::Protected;
  std::string where;
  int error = 0;
};

// The verdict on an absolute path. A name missing inside protected folders ends the walk as
// Protected: only root or `self` could create it there. More than 40 links give ELOOP.
[[nodiscard]] PathVerdict judgePath(const std::string& absolute, uid_t self, const Lookup& lookup);

}  // namespace velmarin::platform::posix
