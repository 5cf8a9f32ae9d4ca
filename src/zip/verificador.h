#pragma once

// Reading an archive back while it is being written: every byte, in order,
// checked against what the writer meant to put there.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "zip/formato.h"
#include "zip/zip.h"

namespace velmarin::zip::detail {

// The writer's side, as the reader behind it sees it.
class Andamento {
 public:
  struct Publicado {
    std::uint64_t bytes = 0;  // readable from the archive's start
    bool completo = false;    // the archive is whole: nothing more will come
  };
  virtual ~Andamento() = default;
  // Waits until more than `alem` bytes are readable or the archive is whole;
  // fails once the writing has stopped on an error.
  [[nodiscard]] virtual base::Result<Publicado> esperar(std::uint64_t alem) = 0;
  // The i-th member once its data descriptor has been written.
  [[nodiscard]] virtual std::optional<Registro> registro(std::size_t i) = 0;
  // How many members the archive holds; final once it is whole.
  [[nodiscard]] virtual std::size_t registros() = 0;
};

// Reads `arquivo` from its first byte to its last: each local header, data
// descriptor, central record and end record must be the bytes meant for it;
// each member's data must inflate to its size and CRC-32; nothing may follow
// the end record. The first difference is the error.
[[nodiscard]] base::Result<> verificar(Leitor& arquivo, Andamento& andamento);

}  // namespace velmarin::zip::detail
