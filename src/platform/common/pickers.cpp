/*
 * Maps a kind of file to its dialog filter, written as label and pattern pairs split by bars; an
 * unknown kind accepts every file.
 */
#include "platform/pickers.h"

namespace velmarin::platform {

FiltroArquivos fileFilter(std::string_view kind) {
  if (kind == "firebird") return {"Bancos Firebird (*.fdb;*.gdb)|*.fdb;*.gdb|Todos (*.*)|*.*", false};
  if (kind == "gbak") return {"gbak (gbak.exe)|gbak.exe|Executáveis (*.exe)|*.exe", false};
  if (kind == "pgdump") return {"pg_dump (pg_dump.exe)|pg_dump.exe|Executáveis (*.exe)|*.exe", false};
  return {"Todos (*.*)|*.*", true};
}

}  // namespace velmarin::platform
