#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/common/named_lock.h"
#include "platform/posix/fd.h"

// Named objects become lock files: "Global\\X" is <machine lock folder>/X.lock, "Local\\X" is X.lock
// in this user's runtime folder. Holding a name is holding a non-blocking flock on its file through
// a descriptor that stays open (and is not inherited by child programs) until the process ends, so
// the system releases it however the process dies.
//
// Whoever can open a lock file can flock it, whatever the open mode. So a lock file is only ever
// used in a folder that belongs to this process's account and that no other account may write,
// and it is created 0600, owned by that account: another account can neither create the file,
// nor replace it, nor open it to hold the lock. For the machine-wide folder that account is the
// service's (root), so no local user can take the schedule away from the service or stop it; a
// folder or file set up by someone else is refused, and the per-session name decides instead.

namespace velmarin::platform::detail {
namespace {

namespace fs = std::filesystem;
using base::sysError;

constexpr std::string_view kGlobalPrefix = "Global\\";
constexpr std::string_view kLocalPrefix = "Local\\";

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// Creates `dir` (mode `mode`) unless it exists, then accepts it only when it is a real
// directory (not a link) owned by this account and not writable by anyone else.
base::Result<> privateFolder(const fs::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return base::fail(sysError("mkdir", dir, errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::fail(sysError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::fail("pasta de travas insegura: " + dir.string());
  }
  return {};
}

// The machine-wide folder, readable by every account (0755) and writable by its owner only.
base::Result<fs::path> globalLockFolder() {
  const fs::path dir = envOr("VELMARIN_LOCK_DIR", "/run/lock/velmarin-backup");
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return base::fail(sysError("mkdir", dir.parent_path(), ec));
  VB_TRY(privateFolder(dir, 0755));
  return dir;
}

// This user's private folder: the session runtime folder, else one named after the user in
// /tmp. A shared /tmp lets others create that name first, which the ownership check refuses.
base::Result<fs::path> sessionLockFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const fs::path dir = runtime != nullptr && *runtime != '\0'
                           ? fs::path(runtime) / "velmarin-backup"
                           : fs::path("/tmp") / ("velmarin-backup-" + std::to_string(::getuid()));
  VB_TRY(privateFolder(dir, 0700));
  return dir;
}

// Opens (creating when missing) the lock file read-write, owned by this account and closed to
// everyone else. A file left readable by an earlier version is closed now.
base::Result<posix::UniqueFd> openLockFile(const fs::path& path) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::fail(sysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return base::fail("arquivo de trava inseguro: " + path.string());
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) return base::fail(sysError("chmod", path, errno));
  return fd;
}

}  // namespace

base::Result<bool> holdOneName(std::string_view name) {
  fs::path dir;
  if (name.starts_with(kGlobalPrefix)) {
    name.remove_prefix(kGlobalPrefix.size());
    VB_TRY_ASSIGN(dir, globalLockFolder());
  } else {
    if (name.starts_with(kLocalPrefix)) name.remove_prefix(kLocalPrefix.size());
    VB_TRY_ASSIGN(dir, sessionLockFolder());
  }
  const fs::path path = dir / (std::string(name) + ".lock");
  VB_TRY_ASSIGN(posix::UniqueFd fd, openLockFile(path));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    return base::fail(sysError("flock", path, errno));
  }
  // Deliberately never closed: the lock lasts as long as the process.
  [[maybe_unused]] const int kept = fd.release();
  return true;
}

}  // namespace velmarin::platform::detail
