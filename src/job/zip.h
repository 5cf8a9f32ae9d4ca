#pragma once

// Packing a run's files and folders into a zip archive: the walk over the
// items, the entry names, the temporary file and its rename, and the
// cancellable reader through which a cancelled run stops within one read.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "job/detalhe.h"
#include "job/request.h"

namespace velmarin::job {

// The system's error for an operation on a path, in one form everywhere:
// "open /x/y: no such file or directory".
[[nodiscard]] base::Error sysError(std::string_view op, const std::filesystem::path& caminho, std::error_code ec);

// Byte counts for log lines: "1023 B", "1.0 KB", "1.5 MB", "1.00 GB" (always a
// decimal point, whatever the machine's locale).
[[nodiscard]] std::string formatBytes(std::int64_t n);

// How zipItens packs, for tests; the defaults are what runs use.
struct OpcoesZip {
  unsigned workers = 0;  // 0: one per hardware thread
  int nivel = 6;         // Deflate level
  // Called each time written bytes of the temporary archive are about to be
  // read back, with the temporary file and its size so far.
  std::function<void(const std::filesystem::path&, std::uint64_t)> aoGravar{};
};

// Packs the items, in order, into a new archive at `arquivo`, reporting
// "Compactado <entry>" as each entry is written. The archive is written to a
// temporary file beside it (its name plus "." and six letters or digits), read
// back whole, and renamed to its name only when it reads back as written: on
// any failure (cancellation included) the temporary file is removed and an
// older archive of the same name stays as it was.
[[nodiscard]] base::Result<> zipItens(const base::Context& ctx, const std::filesystem::path& arquivo,
                                      const std::vector<zipItem>& itens, const Reporter& reportar,
                                      const OpcoesZip& opcoes = {});

// True when `nome` is a temporary archive's name whose final name matches
// `final`: that name, ".", and six letters or digits.
[[nodiscard]] bool temporarioDe(const std::string& nome, const std::regex& final);

// A file opened for reading whose every read first checks the context: once it
// is cancelled, reads fail with the context's error instead of reading.
class ctxReader {
 public:
  // The system's error when the file cannot be opened.
  [[nodiscard]] static base::Result<ctxReader> abrir(const base::Context& ctx, const std::filesystem::path& caminho);

  // Fills the front of `buf`; 0 at the end of the file.
  [[nodiscard]] base::Result<std::size_t> read(std::span<std::byte> buf);

 private:
  struct fechar {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  ctxReader(base::Context ctx, std::filesystem::path caminho, std::FILE* f)
      : ctx_(std::move(ctx)), caminho_(std::move(caminho)), file_(f) {}

  base::Context ctx_;
  std::filesystem::path caminho_;
  std::unique_ptr<std::FILE, fechar> file_;
};

}  // namespace velmarin::job
