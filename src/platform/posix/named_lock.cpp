#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/common/named_lock.h"
#include "platform/posix/fd.h"

// Named objects become lock files: "Global\\X" is <machine lock folder>/X.lock, shared by every
// account; "Local\\X" is X.lock in this user's runtime folder. Holding a name is holding a
// non-blocking flock on its file through a descriptor that stays open (and is not inherited by
// child programs) until the process ends, so the system releases it however the process dies.

namespace velmarin::platform::detail {
namespace {

namespace fs = std::filesystem;
using posix::sysError;

constexpr std::string_view kGlobalPrefix = "Global\\";
constexpr std::string_view kLocalPrefix = "Local\\";

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// The machine-wide folder. Lock files are opened read-only, so every account can lock a file
// whichever account created it.
fs::path globalFolder() { return envOr("VELMARIN_LOCK_DIR", "/run/lock/velmarin-backup"); }

base::Result<fs::path> globalLockFolder() {
  fs::path dir = globalFolder();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::fail(sysError("mkdir", dir, ec.value()));
  return dir;
}

// This user's private folder: the session runtime folder, else one named after the user in
// /tmp. A shared /tmp lets others create that name first, so the folder must be a real
// directory owned by this user and closed to others.
base::Result<fs::path> sessionLockFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::path dir = runtime != nullptr && *runtime != '\0'
                     ? fs::path(runtime) / "velmarin-backup"
                     : fs::path("/tmp") / ("velmarin-backup-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(sysError("mkdir", dir, errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::fail(sysError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0022) != 0) {
    return base::fail("pasta de travas insegura: " + dir.string());
  }
  return dir;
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
  fs::path path = dir / (std::string(name) + ".lock");
  // Read-only is enough for flock, so other accounts can lock a file that one account created.
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return base::fail(sysError("open", path, errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    return base::fail(sysError("flock", path, errno));
  }
  // Deliberately never closed: the lock lasts as long as the process.
  (void)fd.release();
  return true;
}

}  // namespace velmarin::platform::detail
