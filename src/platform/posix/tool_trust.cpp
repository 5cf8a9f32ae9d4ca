// Tool trust on POSIX: root (or the service) starts a tool only when the path to it leads
// through folders that nobody but root and this process's user can change.

#include "platform/tool_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "platform/posix/fd.h"
#include "platform/posix/path_trust.h"
#include "platform/service_host.h"

namespace velmarin::platform {
namespace {

std::expected<posix::Entry, int> lookUp(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  posix::Entry entry;
  entry.owner = st.st_uid;
  entry.mode = st.st_mode & 07777;
  if (S_ISDIR(st.st_mode)) {
    entry.kind = posix::Entry::Kind::Folder;
  } else if (S_ISLNK(st.st_mode)) {
    entry.kind = posix::Entry::Kind::Link;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(errno);
    target.resize(static_cast<std::size_t>(n));
    entry.target = std::move(target);
  }
  return entry;
}

}  // namespace

Rights ProcessRights() { return ::geteuid() == 0 || HostingService() ? Rights::AboveUser : Rights::User; }

namespace detail {

base::Result<std::string> trustedTool(const std::string& path) {
  std::error_code ec;
  // The start resolves a relative path from the working folder too; the absolute form keeps
  // the check and the start on the same file.
  const std::string absolute = std::filesystem::absolute(path, ec).string();
  if (ec) return base::fail(base::sysError("iniciar", path, ec.value()));
  const posix::PathVerdict verdict = posix::judgePath(absolute, ::geteuid(), lookUp);
  switch (verdict.kind) {
    case posix::PathVerdict::Kind::Protected:
      return absolute;
    case posix::PathVerdict::Kind::Unprotected:
      return base::fail(untrustedTool(path, verdict.where == absolute ? path : verdict.where));
    case posix::PathVerdict::Kind::Failed:
      break;
  }
  return base::fail(base::sysError("iniciar", path, verdict.error));
}

}  // namespace detail
}  // namespace velmarin::platform
