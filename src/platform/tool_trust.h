#pragma once

// Trust in the programs a process starts from a path it was given. The service, and any
// elevated process, has more rights than the users of the machine, while the data folder and
// its store are writable by every one of them on purpose; a routine names the full path of its
// dump tool there. So such a process starts a tool only when no ordinary user can change it:
// the file, and every folder above it, must belong to the system (or to this process's own
// account) and give nobody else a right to write, replace or re-permission it.
//
// The dump tools (gbak, pg_dump and the psql beside it) are the only programs a privileged
// process starts or loads from a path it was given; everything else it runs is the system's
// own, at the system's places. Any new program taken from a setting must pass here as well.

#include <string>

#include "base/error.h"

namespace velmarin::platform {

// How much the running process may do, compared with the users who configure its routines.
enum class Rights {
  User,       // the user's own desktop process: it starts only what its user could start anyway
  AboveUser,  // the service, root or an elevated process: it checks every tool first
};

// This process's rights: above the user's when it runs a service main (under the service
// manager or in a console), as root on POSIX, or with an elevated token on Windows.
[[nodiscard]] Rights ProcessRights();

// A tool refused because ordinary users can change it. Recognise it with base::is().
extern const base::Error ErrUntrustedTool;

// The path to start for the tool at `path`. With Rights::User, the path as given. With
// Rights::AboveUser, the path once the real file behind it (links followed) and every folder
// above it were found safe from ordinary users; otherwise an ErrUntrustedTool that names the
// path and the fix, or the system's error when the check itself cannot be made. A path that
// leads to nothing inside protected folders passes: nobody but the system can put anything
// there, and the start fails with its own error.
[[nodiscard]] base::Result<std::string> ToolToRun(const std::string& path, Rights rights);

// "ferramenta não confiável: <tool> pode ser alterada por usuários comuns (por causa de
// <weak>); instale-a …", the parenthesis left out when the tool itself is the weak point.
[[nodiscard]] base::Error untrustedTool(const std::string& tool, const std::string& weak);

namespace detail {
// The system's own check behind ToolToRun with Rights::AboveUser.
[[nodiscard]] base::Result<std::string> trustedTool(const std::string& path);
}  // namespace detail

}  // namespace velmarin::platform
