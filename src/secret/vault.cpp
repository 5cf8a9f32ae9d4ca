#include "secret/vault.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/protect.h"
#include "platform/random.h"

namespace velmarin::secret {
namespace {

namespace fs = std::filesystem;

base::Result<fs::path> tokenPath() {
  VB_TRY_ASSIGN(fs::path dir, platform::DataDir());
  return dir / "token.dpapi";
}

// Writes `data` to a fresh file of its own beside `path` and renames it over `path`, so a
// reader (the service reads the token at every pass) sees the old token or the new one, never
// a mix, and a crash midway leaves the old token in place.
base::Result<> replaceFile(const fs::path& path, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 8> tag{};
  VB_TRY(platform::RandomBytes(tag));
  std::string suffix = ".";
  for (std::uint8_t b : tag) suffix += {"0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 0xf]};
  fs::path tmp = path;
  tmp += suffix;
  std::FILE* f = platform::OpenFile(tmp, "wbx");
  if (f == nullptr) return base::fail(base::sysError("open", tmp, errno));
  std::error_code ec;
  fs::permissions(tmp, fs::perms(0600), ec);
  int err = 0;
  if (std::fwrite(data.data(), 1, data.size(), f) != data.size()) err = errno;
  if (std::fclose(f) != 0 && err == 0) err = errno;
  if (err == 0) {
    fs::rename(tmp, path, ec);
    err = ec.value();
  }
  if (err != 0) {
    fs::remove(tmp, ec);
    return base::fail(base::sysError("write", path, err));
  }
  return {};
}

// The whole file; nullopt when it does not exist.
base::Result<std::optional<Bytes>> readFile(const fs::path& path) {
  std::FILE* f = platform::OpenFile(path, "rb");
  if (f == nullptr) {
    if (errno == ENOENT) return std::nullopt;
    return base::fail(base::sysError("open", path, errno));
  }
  Bytes data;
  std::array<std::uint8_t, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) data.insert(data.end(), buf.begin(), buf.begin() + n);
  int err = std::ferror(f) != 0 ? errno : 0;
  std::fclose(f);
  if (err != 0) return base::fail(base::sysError("read", path, err));
  return data;
}

}  // namespace

base::Result<Bytes> Protect(std::span<const std::uint8_t> plain) { return platform::ProtectMachine(plain); }

base::Result<Bytes> Unprotect(std::span<const std::uint8_t> blob) { return platform::UnprotectMachine(blob); }

base::Result<> Save(const std::string& token) {
  VB_TRY_ASSIGN(Bytes blob, Protect(std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size())));
  VB_TRY_ASSIGN(fs::path path, tokenPath());
  return replaceFile(path, blob);
}

base::Result<std::string> Load() {
  VB_TRY_ASSIGN(fs::path path, tokenPath());
  VB_TRY_ASSIGN(std::optional<Bytes> blob, readFile(path));
  if (!blob) return std::string();
  VB_TRY_ASSIGN(Bytes plain, Unprotect(*blob));
  return std::string(plain.begin(), plain.end());
}

}  // namespace velmarin::secret
