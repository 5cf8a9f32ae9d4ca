#pragma once

// Upload of a run's file to object storage through a presigned address: one PUT
// with the file streamed from disk, progress reported per 16 MiB part.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velmarin::cloud {

// Progress of an upload: (part just completed from 1, part count, bytes sent, file size).
using PartProgress = std::function<void(int part, int parts, std::int64_t sent, std::int64_t size)>;

inline constexpr std::int64_t kPartSize = 16 * 1024 * 1024;

// Parts of a file of `size` bytes: rounded up, at least 1.
[[nodiscard]] int partCount(std::int64_t size, std::int64_t part = kPartSize);

// Sends the file at `path` with one PUT to `url` carrying `cabecalhos`, bounded
// only by `ctx`. "arquivo vazio" for an empty file; "envio ao R2 recusado (HTTP n)"
// when the storage answers 300 or more.
[[nodiscard]] base::Result<> EnviarArquivo(const base::Context& ctx, const std::string& url,
                                           const std::map<std::string, std::string>& cabecalhos,
                                           const std::filesystem::path& path, const PartProgress& on);

// The upload's body: reads the file as the HTTP client asks and reports each
// completed part exactly once, in order.
class partReader {
 public:
  partReader(std::ifstream& file, std::int64_t size, PartProgress on, std::int64_t part = kPartSize)
      : file_(file), size_(size), part_(part), on_(std::move(on)) {}

  // Fills the front of `buf`; 0 at the end of the file.
  [[nodiscard]] base::Result<std::size_t> read(std::span<char> buf);

 private:
  std::ifstream& file_;
  std::int64_t size_;
  std::int64_t sent_ = 0;
  std::int64_t part_;
  int next_ = 0;
  PartProgress on_;
};

}  // namespace velmarin::cloud
