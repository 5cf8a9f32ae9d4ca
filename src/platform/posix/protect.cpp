#include "platform/protect.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/folders.h"
#include "platform/posix/fd.h"

// The machine's secret is a random key in the shared data folder, readable by every local
// account (as DPAPI's machine scope is), so the service and each user's desktop process open
// what the other sealed. A blob is "VMK1", the nonce, then the secretbox output.

namespace velmarin::platform {
namespace {

namespace fs = std::filesystem;
using base::sysError;
using posix::UniqueFd;

constexpr std::array<std::uint8_t, 4> kMagic{'V', 'M', 'K', '1'};
constexpr std::size_t kHeader = kMagic.size() + crypto_secretbox_NONCEBYTES;

// Key bytes wiped when they go out of scope.
struct Key {
  std::array<std::uint8_t, crypto_secretbox_KEYBYTES> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

base::Result<> initSodium() {
  if (sodium_init() < 0) return base::fail("libsodium não pôde ser iniciada");
  return {};
}

base::Result<fs::path> keyPath() {
  VB_TRY_ASSIGN(fs::path dir, DataDir());
  return dir / "machine.key";
}

// Reads the key; false when no key file exists yet.
base::Result<bool> readKey(const fs::path& path, Key& key) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) {
    if (errno == ENOENT) return false;
    return base::fail(sysError("open", path, errno));
  }
  std::array<std::uint8_t, crypto_secretbox_KEYBYTES + 1> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(f.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(sysError("read", path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bool ok = got == key.bytes.size();
  if (ok) std::memcpy(key.bytes.data(), buf.data(), key.bytes.size());
  sodium_memzero(buf.data(), buf.size());
  if (!ok) return base::fail("chave da máquina danificada: " + path.string());
  return true;
}

// Writes a fresh key under a private name, then links it into place. link() never replaces
// an existing name, so when two processes race only one key ever appears, and it appears
// whole; the loser reads the winner's key.
base::Result<> createKey(const fs::path& path) {
  std::string tmpl = (path.parent_path() / ".machine.key.XXXXXX").string();
  UniqueFd f(::mkstemp(tmpl.data()));
  if (!f.valid()) return base::fail(sysError("create", tmpl, errno));
  fs::path tmp(tmpl);
  Key fresh;
  randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
  base::Result<> written = posix::writeAll(f.get(), std::as_bytes(std::span(fresh.bytes)), tmp);
  if (written && ::fchmod(f.get(), 0644) != 0) written = base::fail(sysError("chmod", tmp, errno));
  if (written && ::fsync(f.get()) != 0) written = base::fail(sysError("fsync", tmp, errno));
  if (written && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    written = base::fail(sysError("link", path, errno));
  }
  ::unlink(tmp.c_str());
  return written;
}

base::Result<> loadKey(Key& key, bool create) {
  VB_TRY(initSodium());
  VB_TRY_ASSIGN(fs::path path, keyPath());
  VB_TRY_ASSIGN(bool found, readKey(path, key));
  if (found) return {};
  if (!create) return base::fail(sysError("open", path, ENOENT));
  VB_TRY(createKey(path));
  VB_TRY_ASSIGN(found, readKey(path, key));
  if (!found) return base::fail(sysError("open", path, ENOENT));
  return {};
}

}  // namespace

base::Result<Bytes> ProtectMachine(std::span<const std::uint8_t> plain) {
  Key key;
  VB_TRY(loadKey(key, true));
  Bytes blob(kHeader + crypto_secretbox_MACBYTES + plain.size());
  std::memcpy(blob.data(), kMagic.data(), kMagic.size());
  std::uint8_t* nonce = blob.data() + kMagic.size();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(blob.data() + kHeader, plain.data(), plain.size(), nonce, key.bytes.data());
  return blob;
}

base::Result<Bytes> UnprotectMachine(std::span<const std::uint8_t> blob) {
  if (blob.empty()) return Bytes{};
  if (blob.size() < kHeader + crypto_secretbox_MACBYTES ||
      std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0) {
    return base::fail("dados protegidos inválidos");
  }
  Key key;
  VB_TRY(loadKey(key, false));
  Bytes plain(blob.size() - kHeader - crypto_secretbox_MACBYTES);
  if (crypto_secretbox_open_easy(plain.data(), blob.data() + kHeader, blob.size() - kHeader,
                                 blob.data() + kMagic.size(), key.bytes.data()) != 0) {
    return base::fail("dados protegidos por outra máquina ou danificados");
  }
  return plain;
}

}  // namespace velmarin::platform
