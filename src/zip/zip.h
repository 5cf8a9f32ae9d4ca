#pragma once

// Zip archives written in one pass with Deflate on every core, and read back
// before they count.
//
// Each member's data is cut into blocks that worker threads deflate at the same
// time; every block after the first is primed with the 32 KiB that precede it,
// so the stitched stream compresses like one made in a single pass. A writer
// thread puts the blocks in the archive in order, and a third thread reads the
// archive back behind it: every member is inflated and its CRC-32 and sizes
// compared, and every header must hold exactly what was meant to be written.
// The output depends only on the data and the options, never on how many
// workers ran or how they were scheduled.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace velmarin::zip {

// A source of bytes read in order; 0 at its end.
class Leitor {
 public:
  virtual ~Leitor() = default;
  [[nodiscard]] virtual base::Result<std::size_t> ler(std::span<std::byte> buf) = 0;
};

// Where the archive goes.
class Saida {
 public:
  virtual ~Saida() = default;
  [[nodiscard]] virtual base::Result<> escrever(std::span<const std::byte> dados) = 0;
  // Everything written so far must from now on be readable by the archive's
  // reader (the Leitor given to the Escritor for reading it back).
  [[nodiscard]] virtual base::Result<> descarregar() = 0;
};

// One member of the archive.
struct Membro {
  std::string nome{};            // UTF-8, "/" between folders
  std::uint64_t tamanho = 0;     // bytes its source gives, exactly
  std::int64_t mtime = 0;        // modification time, Unix seconds
  std::uint32_t modo = 0100644;  // Unix file type and permission bits
};

struct Opcoes {
  unsigned workers = 0;                      // 0: workersPadrao()
  std::size_t bloco = std::size_t{1} << 20;  // bytes of a member deflated as one piece
  int nivel = 6;                             // Deflate level, 0 to 9
};

// One worker per hardware thread, at least 1 and at most 16 (each worker's
// blocks take memory, and the archive's memory stays bounded).
[[nodiscard]] unsigned workersPadrao();

// A member's source gave fewer or more bytes than its declared size.
extern const base::Error ErrTamanhoMudou;

// Text put before the cause when reading the archive back finds something other
// than what was written: "arquivo gerado não confere: <cause>".
inline constexpr std::string_view kNaoConfere = "arquivo gerado não confere";

class Escritor {
 public:
  // Called on the writer thread, in order, once a member is in the archive.
  using Gravado = std::function<void(const Membro&)>;

  // `saida` receives the archive from its first byte; `releitura` reads the same
  // file from its first byte. Both must outlive the Escritor.
  Escritor(Saida& saida, Leitor& releitura, Opcoes opcoes, Gravado gravado);
  // Stops every thread; an archive not closed is left incomplete.
  ~Escritor();
  Escritor(const Escritor&) = delete;
  Escritor& operator=(const Escritor&) = delete;

  // Reads `fonte` to its end and hands its blocks to the workers, waiting while
  // too many are in memory. Returns once the last block is handed over. The first
  // failure anywhere (this source, a write, the read-back) is returned here or by
  // fechar(), and after it the archive can only be abandoned.
  [[nodiscard]] base::Result<> adicionar(const Membro& membro, Leitor& fonte);

  // Writes the central directory and waits until the archive has been read back.
  [[nodiscard]] base::Result<> fechar();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmarin::zip
