#pragma once

// The routine detail record kept as JSON in a routine's configuration: how to
// reach its database, which dump tool to use, or which files to pack.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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
// are ignored.
[[nodiscard]] base::Result<detalhe> lerDetalhe(std::string_view json);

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
