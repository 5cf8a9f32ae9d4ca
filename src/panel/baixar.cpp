/*
 * Reduces a file name to one plain element and streams an HTTP body into a temporary file beside
 * the destination, which a rename then puts in place. The name must be checked before the
 * destination path is built, since baixar uses that path as given. The transfer then runs in a
 * fixed order: write, check the status, close, compare the size, rename.
 */
#include "panel/baixar.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>

#include "base/http_client.h"
#include "base/text.h"
#include "platform/file.h"

namespace velmarin::panel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRecusado = "download recusado";
constexpr const char* kNomeInvalido = "O portal informou um nome de arquivo inválido para este download.";
constexpr auto kLimiteTransferencia = 30min;
constexpr int kTentativasNomeTemporario = 8;

constexpr std::array<std::string_view, 22> kDispositivos = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

// Takes an unsigned char because the UTF-8 bytes of an accented letter are negative in a signed
// char and would pass for control characters below 0x20.
bool caractereProibido(unsigned char c) {
  return c < 0x20 || c == 0x7f || std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos;
}

bool nomeDeDispositivo(std::string_view nome) {
  // Cuts at the first dot, not the last, and drops blanks before it: "NUL.tar.gz" gives "nul" and
  // "con .txt" gives "con", both refused.
  std::string_view base = nome.substr(0, nome.find('.'));
  while (base.ends_with(' ')) base.remove_suffix(1);
  const std::string minusculo = base::lowerASCII(base);
  return std::ranges::find(kDispositivos, minusculo) != kDispositivos.end();
}

using Arquivo = platform::UniqueFile;

// A new file of ours beside `destino`, never an existing one (created exclusively).
base::Result<std::pair<fs::path, Arquivo>> criarTemporario(const fs::path& destino) {
  std::random_device aleatorio;
  int err = 0;
  for (int i = 0; i < kTentativasNomeTemporario; ++i) {
    // Eight hexadecimal digits and the terminating zero.
    std::array<char, 9> sufixo{};
    std::snprintf(sufixo.data(), sufixo.size(), "%08x", static_cast<unsigned>(aleatorio()));
    fs::path temp = destino;
    // Staying in the destination's folder keeps the later rename within one file system. For
    // "a.zip" the name looks like ".a.zip.0f3c9a12.parcial".
    temp.replace_filename("." + destino.filename().string() + "." + sufixo.data() + ".parcial");
    if (std::FILE* f = platform::OpenFile(temp, "wbx")) return std::pair{temp, Arquivo(f)};
    err = errno;
    // Only a name already taken is worth another suffix; any other failure, such as a missing
    // folder, would repeat.
    if (err != EEXIST) break;
  }
  return base::fail(base::sysError("criar", destino.parent_path(), err));
}

}  // namespace

base::Error erroDeStatus(int status) { return base::Error::WithPayload(kRecusado, statusError{status}); }

base::Result<std::string> nomeDoArquivo(std::string_view nome) {
  const std::size_t barra = nome.find_last_of("/\\");
  const std::string_view ultimo = barra == std::string_view::npos ? nome : nome.substr(barra + 1);
  // "x/y\a.zip" yields "a.zip", while "x/" leaves nothing and is refused. The trailing dot test
  // also catches "." and "..".
  if (ultimo.empty() || ultimo.ends_with('.') || ultimo.ends_with(' ') || nomeDeDispositivo(ultimo) ||
      std::ranges::any_of(ultimo, [](char c) { return caractereProibido(static_cast<unsigned char>(c)); })) {
    return base::fail(kNomeInvalido);
  }
  return std::string(ultimo);
}

base::Result<> baixar(const base::Context& ctx, const std::string& url, const fs::path& destino, std::int64_t tamanho) {
  VB_TRY_ASSIGN(auto criado, criarTemporario(destino));
  auto& [temp, arquivo] = criado;
  // From here every way out that does not rename removes the new file.
  const auto descartar = [&temp = temp, &arquivo = arquivo] {
    // Closed before the removal, because Windows normally refuses to delete an open file; after
    // release() this does nothing. A failed removal is ignored so that the caller reports the
    // original error.
    arquivo.reset();
    std::error_code ec;
    fs::remove(temp, ec);
  };

  std::int64_t recebidos = 0;
  base::HttpRequest pedido;
  pedido.url = url;
  pedido.sink = [&](std::string_view pedaco) -> base::Result<> {
    if (std::fwrite(pedaco.data(), 1, pedaco.size(), arquivo.get()) != pedaco.size()) {
      return base::fail(base::sysError("gravar", temp, errno));
    }
    recebidos += static_cast<std::int64_t>(pedaco.size());
    return {};
  };
  const base::HttpClient http({.timeout = kLimiteTransferencia, .followRedirects = true});
  base::Result<base::HttpResponse> resposta = http.send(ctx, pedido);
  if (!resposta) {
    descartar();
    return base::fail(resposta.error());
  }
  if (resposta->status >= 400) {
    descartar();
    return base::fail(erroDeStatus(resposta->status));
  }
  // release() comes first because the handle is gone even when fclose fails, and must not be
  // closed twice. Closing flushes buffered bytes, so a full disk may show only here; errno is
  // saved before the cleanup can change it.
  if (std::fclose(arquivo.release()) != 0) {
    const int err = errno;
    descartar();
    return base::fail(base::sysError("gravar", temp, err));
  }
  // Too many bytes fail just like too few: 900 received of 1000 expected stops here, before the
  // destination is touched.
  if (recebidos != tamanho) {
    descartar();
    return base::fail("download incompleto: recebidos " + std::to_string(recebidos) + " de " + std::to_string(tamanho) +
                      " bytes");
  }
  std::error_code ec;
  fs::rename(temp, destino, ec);
  if (ec) {
    descartar();
    return base::fail(base::sysError("gravar", destino, ec));
  }
  return {};
}

}  // namespace velmarin::panel
