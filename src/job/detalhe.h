#pragma once

// The routine detail record kept as JSON in a routine's configuration: how to
// reach its database, which dump tool to use, or which files to pack.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/system.h"

namespace velmarin::job {

// One thing a file routine packs: a folder ("pasta", everything below it) or,
// for any other `tipo`, a single file.
struct zipItem {
  std::string tipo{};
  std::string caminho{};
};

struct detalhe {
  std::string servidor{};
  int porta = 0;
  std::string caminho_banco{};
  std::string banco{};
  std::string usuario{};
  std::string gbak{};
  std::string pg_dump{};
  std::vector<zipItem> itens{};
};

// "configuração da rotina inválida": the detail text is not a JSON object or a
// key holds a value of the wrong JSON type.
inline constexpr std::string_view kConfigInvalida = "configuração da rotina inválida";

// Decodes the detail. Missing keys and JSON nulls leave empty values; unknown keys
// are ignored. A text holding a control character, or a local path that this
// machine's system would not take as written (validarCaminho), is refused as well
// ("configuração da rotina inválida: " and the reason): such a value would reach the
// file system or a tool's command line as something else than what was stored.
[[nodiscard]] base::Result<detalhe> lerDetalhe(std::string_view json);

// Whose rules a path follows.
enum class Sistema { Posix, Windows };
inline constexpr Sistema kSistemaLocal = platform::kWindows ? Sistema::Windows : Sistema::Posix;

// Why `caminho` (white space around it aside) cannot name a file as written, or
// nothing when it can: a control character anywhere (a NUL would cut the path short);
// on Windows also the characters it refuses in names (< > " | ? *) and a ":" other
// than the one after a drive letter.
[[nodiscard]] std::optional<base::Error> validarCaminho(std::string_view caminho, Sistema sistema = kSistemaLocal);

// `texto` without the white space at both ends.
[[nodiscard]] std::string_view semEspacos(std::string_view texto);
// `texto` (UTF-8) in lower case, letters outside ASCII included; bytes that are
// not valid UTF-8 are kept as they are.
[[nodiscard]] std::string minusculas(std::string_view texto);

// The text itself when it is not blank after trimming white space, else `padrao`.
[[nodiscard]] std::string or_(const std::string& texto, const std::string& padrao);
// The integer when it is greater than 0, else `padrao`.
[[nodiscard]] int orInt(int n, int padrao);

}  // namespace velmarin::job
