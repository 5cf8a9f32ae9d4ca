/*
 * Creates the data folder with its missing parents and appends time-stamped lines to logs inside
 * it. AppendDataLog goes through DataDir, and DataDir through MakeFolders, so a missing folder is
 * made on first use.
 */
#include "platform/folders.h"

#include <fstream>
#include <system_error>

#include "base/timefmt.h"

namespace velmarin::platform {

namespace fs = std::filesystem;

base::Result<> MakeFolders(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) VB_TRY(MakeFolders(dir.parent_path()));
  // create_directory can return false without an error when the name already exists. The second
  // look accepts a folder made meanwhile by another process and turns anything else into an error.
  if (!fs::create_directory(dir, ec) && !ec && !fs::is_directory(dir, ec)) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) return base::fail(dir.string() + ": " + ec.message());
  using fs::perms;
  // Reached only when the folder was missing at the first check; ec is not read afterwards, so a
  // failure here does not fail the call.
  fs::permissions(
      dir, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec, ec);
  return {};
}

base::Result<fs::path> DataDir() {
  fs::path dir = ProgramDataDir() / "VelmarinBackup";
  auto made = MakeFolders(dir);
  if (!made) return base::fail(base::wrap("criar pasta de dados", made.error()));
  return dir;
}

void AppendDataLog(std::string_view name, std::string_view line) {
  auto pasta = DataDir();
  if (!pasta) return;
  // The line goes out in one write when the stream closes.
  std::ofstream out(*pasta / name, std::ios::app | std::ios::binary);
  if (!out) return;
  out << base::logStampLocal(std::chrono::system_clock::now()) << ' ' << line << '\n';
}

}  // namespace velmarin::platform
