#pragma once

// The one file a run uploads: a zip archive in the destination folder, holding
// either a file routine's chosen files and folders or a database routine's dump,
// and the names of those files.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "job/detalhe.h"
#include "job/request.h"
#include "store/config.h"

namespace velmarin::job {

// "a rotina de zip não tem arquivos": a file routine without items.
inline constexpr std::string_view kZipSemArquivos = "a rotina de zip não tem arquivos";

// A produced archive: its full path and its file name.
struct Artefato {
  std::filesystem::path caminho;
  std::string nome;
};

// Produces the run's archive in `pasta` (already trimmed and created): for a
// "banco_dados" routine a dump made in a temporary folder (removed on return)
// and zipped alone, otherwise the routine's items zipped.
[[nodiscard]] base::Result<Artefato> gerar(const base::Context& ctx, const std::filesystem::path& pasta,
                                           const Reporter& reportar, const Request& req, const detalhe& d);

// Trimmed, lower-cased, every run of characters outside [a-zA-Z0-9._-] made one
// `c`, `c` removed from both ends; "backup" when nothing is left.
[[nodiscard]] std::string slug(std::string_view texto, char c);

// A file routine's archive name: slug(name, '-') + "-YYYY-MM-DD-HHMM" + extension,
// in local time.
[[nodiscard]] std::string nomeArquivo(const store::ConfigLocal& rotina, base::SysTime agora);
[[nodiscard]] std::string nomeArquivo(const store::ConfigLocal& rotina);

// A dump's name: slug(base, '_') + "_backup_YYYYMMDD" + `extensao`, in local time.
[[nodiscard]] std::string nomeDump(std::string_view base, std::string_view extensao, base::SysTime agora);
[[nodiscard]] std::string nomeDump(std::string_view base, std::string_view extensao);

// The base of a dump's name: the database name for PostgreSQL; for Firebird the
// database file's last path element (on either separator) without its extension.
[[nodiscard]] std::string baseDump(const detalhe& d, std::string_view motor);

}  // namespace velmarin::job
