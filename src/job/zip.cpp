#include "job/zip.h"

#include <zip.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_set>
#include <utility>

#include "platform/file.h"

namespace fs = std::filesystem;

namespace velmarin::job {

namespace {

// Deflate level of every entry: the common default of zip tools. Higher levels
// cost several times the time for a few percent of size.
constexpr int kNivelDeflate = 6;

// libzip builds a fresh Deflate state (about 400 KiB) for every entry and frees
// it after. With glibc's default thresholds that memory goes back to the system
// after each entry and is faulted in again for the next one, which for many
// small files costs more time than compressing them. The process keeps up to a
// few MiB of freed memory instead.
void manterMemoriaDeCompressao() {
#ifdef __GLIBC__
  static std::once_flag uma;
  std::call_once(uma, [] {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
  });
#endif
}

std::error_code erroSistema(int codigo) { return {codigo, std::generic_category()}; }

std::FILE* abrirArquivo(const fs::path& caminho, bool escrita) {
  return platform::OpenFile(caminho, escrita ? "wbx" : "rb");
}

// The error of a failed libzip call on the archive, in the system's form when
// the cause was a system call.
base::Error erroZip(zip_error_t* e, const fs::path& arquivo) {
  if (zip_error_system_type(e) == ZIP_ET_SYS && zip_error_code_system(e) != 0) {
    const char* op = "zip";
    switch (zip_error_code_zip(e)) {
      case ZIP_ER_OPEN:
      case ZIP_ER_TMPOPEN:
        op = "open";
        break;
      case ZIP_ER_WRITE:
        op = "write";
        break;
      case ZIP_ER_READ:
        op = "read";
        break;
      case ZIP_ER_SEEK:
        op = "seek";
        break;
      case ZIP_ER_RENAME:
        op = "rename";
        break;
      case ZIP_ER_CLOSE:
        op = "close";
        break;
      case ZIP_ER_REMOVE:
        op = "remove";
        break;
      default:
        break;
    }
    return sysError(op, arquivo, erroSistema(zip_error_code_system(e)));
  }
  return base::Error(utf8(arquivo) + ": " + zip_error_strerror(e));
}

// The last element of a path, trailing separators ignored ("C:\Dados\" → "Dados").
std::string ultimoElemento(std::string_view caminho) {
  const auto separador = [](char c) { return c == '/' || c == static_cast<char>(fs::path::preferred_separator); };
  while (caminho.size() > 1 && separador(caminho.back())) caminho.remove_suffix(1);
  return utf8(fs::path(caminho).filename());
}

std::string juntar(const std::string& prefixo, const std::string& nome) {
  return prefixo.empty() ? nome : prefixo + "/" + nome;
}

// One archive being written and what its entries share.
struct escrita {
  base::Context ctx;
  const Reporter& reportar;
  zip_t* za;
  std::unordered_set<std::string> usados;  // lower-cased entry names
  std::optional<base::Error> erro;         // first failure inside a source callback
};

// The data of one entry: libzip reads it only while writing the archive, in
// entry order, so the file is opened then and reported as packed once libzip has
// read it to its end and closes it.
struct fonte {
  fonte(escrita& w, fs::path caminho, std::string nome, std::uint64_t tamanho, std::time_t mtime)
      : w(&w), caminho(std::move(caminho)), nome(std::move(nome)), tamanho(tamanho), mtime(mtime) {
    zip_error_init(&zerr);
  }

  escrita* w;
  fs::path caminho;
  std::string nome;
  std::uint64_t tamanho;
  std::time_t mtime;
  std::optional<ctxReader> leitor;
  bool fim = false;
  zip_error_t zerr;

  zip_int64_t falhar(base::Error e) {
    if (!w->erro) w->erro = std::move(e);
    zip_error_set(&zerr, ZIP_ER_READ, 0);
    return -1;
  }

  zip_int64_t comando(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN: {
        auto r = ctxReader::abrir(w->ctx, caminho);
        if (!r) return falhar(r.error());
        leitor.emplace(std::move(*r));
        fim = false;
        return 0;
      }
      case ZIP_SOURCE_READ: {
        auto r = leitor->read(std::span(static_cast<std::byte*>(data), static_cast<std::size_t>(len)));
        if (!r) return falhar(r.error());
        fim = *r == 0;
        return static_cast<zip_int64_t>(*r);
      }
      case ZIP_SOURCE_CLOSE:
        leitor.reset();
        if (fim && !w->erro) w->reportar("Compactado " + nome);
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &zerr);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->size = tamanho;
        st->mtime = mtime;
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&zerr, data, len);
      case ZIP_SOURCE_FREE:
        zip_error_fini(&zerr);
        delete this;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_READABLE;
      default:
        zip_error_set(&zerr, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  static zip_int64_t callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* f = static_cast<fonte*>(ud);
    // Nothing may unwind through libzip's C frames.
    try {
      return f->comando(data, len, cmd);
    } catch (const std::exception& e) {
      return f->falhar(base::Error(e.what()));
    }
  }
};

// Unix file type and permission bits in the high half, the MS-DOS read-only
// flag in the low one, as zip tools expect.
zip_uint32_t atributos(fs::perms p) {
  constexpr zip_uint32_t kArquivoComum = 0100000;
  constexpr zip_uint32_t kSomenteLeitura = 0x01;
  const auto bits = static_cast<zip_uint32_t>(p & fs::perms::mask) & 07777;
  zip_uint32_t attr = (kArquivoComum | bits) << 16;
  if ((p & fs::perms::owner_write) == fs::perms::none) attr |= kSomenteLeitura;
  return attr;
}

// Adds the file at `caminho` as `nome`, unless an entry of the same name in
// another case was added before (the first one wins, silently).
base::Result<> addZip(escrita& w, const std::string& nome, const fs::path& caminho) {
  if (!w.usados.insert(minusculas(nome)).second) return {};

  std::error_code ec;
  const auto st = fs::status(caminho, ec);
  if (ec) return base::fail(sysError("open", caminho, ec));
  if (!fs::is_regular_file(st)) {
    return base::fail(sysError(
        "read", caminho, fs::is_directory(st) ? erroSistema(EISDIR) : std::make_error_code(std::errc::not_supported)));
  }
  // Opening now gives an unreadable file its error at once; libzip opens it
  // again when it packs it.
  VB_TRY(ctxReader::abrir(w.ctx, caminho));
  const auto tamanho = fs::file_size(caminho, ec);
  if (ec) return base::fail(sysError("stat", caminho, ec));
  const auto quando = fs::last_write_time(caminho, ec);
  if (ec) return base::fail(sysError("stat", caminho, ec));
  const std::time_t mtime = std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(quando));

  auto* f = new fonte(w, caminho, nome, tamanho, mtime);
  zip_source_t* src = zip_source_function(w.za, &fonte::callback, f);
  if (src == nullptr) {
    zip_error_fini(&f->zerr);
    delete f;
    return base::fail(erroZip(zip_get_error(w.za), caminho));
  }
  const zip_int64_t idx = zip_file_add(w.za, nome.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return base::fail(erroZip(zip_get_error(w.za), caminho));
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(w.za, i, ZIP_CM_DEFLATE, kNivelDeflate) < 0 ||
      zip_file_set_mtime(w.za, i, mtime, 0) < 0 ||
      zip_file_set_external_attributes(w.za, i, 0, ZIP_OPSYS_UNIX, atributos(st.permissions())) < 0) {
    return base::fail(erroZip(zip_get_error(w.za), caminho));
  }
  return {};
}

// Adds every regular file below `pasta`, walking each folder in lexical order;
// entry names are `prefixo` + "/" + the path below `pasta` with "/" separators.
base::Result<> percorrer(escrita& w, const fs::path& pasta, const std::string& prefixo) {
  std::error_code ec;
  std::vector<fs::path> filhos;
  fs::directory_iterator it(pasta, ec);
  if (ec) return base::fail(sysError("open", pasta, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) filhos.push_back(it->path());
  if (ec) return base::fail(sysError("read", pasta, ec));
  std::ranges::sort(filhos, {}, [](const fs::path& p) { return p.filename().native(); });

  for (const auto& filho : filhos) {
    const auto st = fs::symlink_status(filho, ec);
    if (ec) return base::fail(sysError("lstat", filho, ec));
    const std::string nome = juntar(prefixo, utf8(filho.filename()));
    if (fs::is_directory(st)) {
      VB_TRY(percorrer(w, filho, nome));
    } else if (fs::is_regular_file(st)) {
      VB_TRY(addZip(w, nome, filho));
    }
  }
  return {};
}

base::Result<> adicionarPasta(escrita& w, std::string_view caminho) {
  const fs::path pasta(caminho);
  std::error_code ec;
  const auto st = fs::status(pasta, ec);
  if (ec) return base::fail(sysError("open", pasta, ec));
  if (!fs::is_directory(st))
    return base::fail(sysError("open", pasta, std::make_error_code(std::errc::not_a_directory)));
  return percorrer(w, pasta, ultimoElemento(caminho));
}

// An archive without entries is its end-of-central-directory record alone.
// libzip refuses to write one, so it is written here, through a temporary file
// renamed over the final name.
base::Result<> escreverVazio(const fs::path& arquivo) {
  static constexpr unsigned char kFimDiretorio[22] = {'P', 'K', 5, 6};
  std::random_device aleatorio;
  fs::path temp = arquivo;
  temp += "." + std::to_string(aleatorio());
  std::FILE* f = abrirArquivo(temp, /*escrita=*/true);
  if (f == nullptr) return base::fail(sysError("open", temp, erroSistema(errno)));
  const bool escrito = std::fwrite(kFimDiretorio, 1, sizeof(kFimDiretorio), f) == sizeof(kFimDiretorio);
  const int erroEscrita = errno;
  const bool fechado = std::fclose(f) == 0;
  std::error_code ec;
  if (!escrito || !fechado) {
    fs::remove(temp, ec);
    return base::fail(sysError(escrito ? "close" : "write", temp, erroSistema(escrito ? errno : erroEscrita)));
  }
  fs::rename(temp, arquivo, ec);
  if (ec) {
    std::error_code ignorado;
    fs::remove(temp, ignorado);
    return base::fail(sysError("rename", arquivo, ec));
  }
  return {};
}

}  // namespace

std::string utf8(const fs::path& p) {
  const auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

base::Error sysError(std::string_view op, const fs::path& caminho, std::error_code ec) {
  std::string msg = ec.message();
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return base::Error(std::string(op) + " " + utf8(caminho) + ": " + msg);
}

std::string formatBytes(std::int64_t n) {
  constexpr std::int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  const auto fixo = [](double v, int casas, const char* unidade) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, casas);
    return std::string(buf, r.ptr) + unidade;
  };
  if (n < kKB) return std::to_string(n) + " B";
  if (n < kMB) return fixo(static_cast<double>(n) / kKB, 1, " KB");
  if (n < kGB) return fixo(static_cast<double>(n) / kMB, 1, " MB");
  return fixo(static_cast<double>(n) / kGB, 2, " GB");
}

base::Result<ctxReader> ctxReader::abrir(const base::Context& ctx, const fs::path& caminho) {
  std::FILE* f = abrirArquivo(caminho, /*escrita=*/false);
  if (f == nullptr) return base::fail(sysError("open", caminho, erroSistema(errno)));
  return ctxReader(ctx, caminho, f);
}

base::Result<std::size_t> ctxReader::read(std::span<std::byte> buf) {
  if (auto e = ctx_.err()) return base::fail(*e);
  const std::size_t n = std::fread(buf.data(), 1, buf.size(), file_.get());
  if (n < buf.size() && std::ferror(file_.get())) return base::fail(sysError("read", caminho_, erroSistema(errno)));
  return n;
}

base::Result<> zipItens(const base::Context& ctx, const fs::path& arquivo, const std::vector<zipItem>& itens,
                        const Reporter& reportar) {
  manterMemoriaDeCompressao();
  // libzip writes into a temporary file beside `arquivo` and renames it over the
  // final name only when zip_close succeeds; a discarded archive writes nothing.
  int codigo = 0;
  // libzip takes UTF-8 paths on every system.
  zip_t* za = zip_open(utf8(arquivo).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &codigo);
  if (za == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, codigo);
    auto e = erroZip(&ze, arquivo);
    zip_error_fini(&ze);
    return base::fail(std::move(e));
  }
  escrita w{.ctx = ctx, .reportar = reportar, .za = za, .usados = {}, .erro = std::nullopt};

  for (const auto& item : itens) {
    const std::string_view caminho = semEspacos(item.caminho);
    if (caminho.empty()) continue;
    auto r = item.tipo == "pasta" ? adicionarPasta(w, caminho) : addZip(w, ultimoElemento(caminho), fs::path(caminho));
    if (!r) {
      zip_discard(za);
      return r;
    }
  }

  if (zip_get_num_entries(za, 0) == 0) {
    zip_discard(za);
    return escreverVazio(arquivo);
  }
  if (zip_close(za) < 0) {
    // A failure inside an entry's source (a cancellation, a read error) is the
    // cause; libzip's own error otherwise. zip_close already removed its
    // temporary file.
    auto e = w.erro ? *w.erro : erroZip(zip_get_error(za), arquivo);
    zip_discard(za);
    return base::fail(std::move(e));
  }
  return {};
}

}  // namespace velmarin::job
