/*
 * Fetches an installer over HTTP into a partial file and moves it to its final name once the
 * transfer is complete. Baixar prepares the folder, lets transferir stream and check the data, and
 * then renames. Cleanup lives in Baixar alone, so transferir can return at any point and leave the
 * partial file to it.
 */
#include "updater/download.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "base/http_client.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/folders.h"

namespace velmarin::updater {
namespace {

namespace fs = std::filesystem;

constexpr auto kLimiteDownload = std::chrono::minutes(30);

// An existing folder is not an error, and its permissions are set again on each call.
base::Result<> pastaPrivada(const fs::path& pasta) {
  std::error_code ec;
  fs::create_directories(pasta, ec);
  if (ec) return base::fail(base::sysError("mkdir", pasta, ec));
  fs::permissions(pasta, fs::perms::owner_all, ec);
  if (ec) return base::fail(base::sysError("chmod", pasta, ec));
  return {};
}

// Gives nothing when the header is absent or is not wholly a number: "12abc" parses 12 but stops
// before the end, so it is refused. The caller then skips the length comparison.
std::optional<std::int64_t> tamanhoAnunciado(const base::HttpResponse& res) {
  const auto valor = res.header("Content-Length");
  if (!valor) return std::nullopt;
  const std::string_view v = base::trim(*valor);
  std::int64_t n = 0;
  const auto [fim, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || fim != v.data() + v.size()) return std::nullopt;
  return n;
}

// The transfer into the partial file; the caller removes that file on any failure.
base::Result<> transferir(const base::Context& ctx, const std::string& url, const fs::path& parcial) {
  platform::UniqueFile f(platform::OpenFile(parcial, "wb"));
  if (!f) return base::fail(base::sysError("open", parcial, errno));
  std::int64_t recebidos = 0;
  base::HttpRequest req;
  req.url = url;
  req.sink = [&](std::string_view bloco) -> base::Result<> {
    // Counting comes before writing, so the block that passes the limit is not written. The limit
    // holds even when the server announces no length.
    recebidos += static_cast<std::int64_t>(bloco.size());
    if (recebidos > kMaxInstalador) return base::fail("instalador maior que 512 MiB");
    if (std::fwrite(bloco.data(), 1, bloco.size(), f.get()) != bloco.size()) {
      return base::fail(base::sysError("write", parcial, errno));
    }
    return {};
  };
  const base::HttpClient http(base::HttpClient::Options{.timeout = kLimiteDownload, .followRedirects = true});
  VB_TRY_ASSIGN(const base::HttpResponse res, http.send(ctx, req));
  if (res.status >= 400) return base::fail("download HTTP " + std::to_string(res.status));
  if (const auto anunciado = tamanhoAnunciado(res); anunciado && *anunciado != recebidos) {
    return base::fail("download incompleto: " + std::to_string(recebidos) + " de " + std::to_string(*anunciado) +
                      " bytes");
  }
  // Closing flushes buffered data, so a full disk may show up only here. release() hands over the
  // handle to keep UniqueFile from closing it again, and the file must be closed before Windows
  // can rename it.
  if (std::fclose(f.release()) != 0) return base::fail(base::sysError("close", parcial, errno));
  return {};
}

}  // namespace

fs::path PastaDownload() { return platform::PrivateTempDir() / "VelmarinBackup" / "update"; }

base::Result<> Baixar(const base::Context& ctx, const std::string& url, const fs::path& destino) {
  VB_TRY(pastaPrivada(destino.parent_path()));
  fs::path parcial = destino;
  parcial += ".part";
  std::error_code ec;
  if (auto r = transferir(ctx, url, parcial); !r) {
    fs::remove(parcial, ec);
    return r;
  }
  // The result is ignored because a missing old file is normal; if one stays in the way, the
  // rename reports it.
  fs::remove(destino, ec);
  fs::rename(parcial, destino, ec);
  if (ec) {
    // The error is built before the cleanup, which overwrites `ec`.
    const base::Error err = base::sysError("rename", parcial, ec);
    fs::remove(parcial, ec);
    return base::fail(err);
  }
  return {};
}

}  // namespace velmarin::updater
