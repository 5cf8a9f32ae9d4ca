#include "job/zip.h"

#include "platform/path.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <random>
#include <unordered_set>
#include <utility>

#include "platform/file.h"
#include "zip/zip.h"

namespace fs = std::filesystem;

namespace velmarin::job {

namespace {

// Folders deeper than this below an item are refused: no real tree comes near
// it, and it bounds the walk whatever the file system holds.
constexpr int kProfundidadeMaxima = 256;
constexpr std::size_t kSufixoTemporario = 6;
constexpr std::string_view kLetrasTemporario = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::error_code erroSistema(int codigo) { return {codigo, std::generic_category()}; }

struct fecharArquivo {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using arquivoC = std::unique_ptr<std::FILE, fecharArquivo>;

// The last element of a path, trailing separators ignored ("C:\Dados\" → "Dados").
std::string ultimoElemento(std::string_view caminho) {
  const auto separador = [](char c) { return c == '/' || c == static_cast<char>(fs::path::preferred_separator); };
  while (caminho.size() > 1 && separador(caminho.back())) caminho.remove_suffix(1);
  return platform::toUtf8(platform::fromUtf8(caminho).filename());
}

std::string juntar(const std::string& prefixo, const std::string& nome) {
  return prefixo.empty() ? nome : prefixo + "/" + nome;
}

// The temporary archive beside the final one, removed unless it is kept.
class temporario {
 public:
  // A new file `arquivo` + "." + six random letters or digits, made exclusively.
  static base::Result<temporario> criar(const fs::path& arquivo) {
    std::random_device aleatorio;
    std::uniform_int_distribution<std::size_t> letra(0, kLetrasTemporario.size() - 1);
    for (;;) {
      std::string sufixo = ".";
      for (std::size_t i = 0; i < kSufixoTemporario; ++i) sufixo += kLetrasTemporario[letra(aleatorio)];
      fs::path caminho = arquivo;
      caminho += sufixo;
      if (std::FILE* f = platform::OpenFile(caminho, "wbx")) return temporario(std::move(caminho), f);
      // The name was taken: draw another.
      if (errno != EEXIST) return base::fail(sysError("open", arquivo, erroSistema(errno)));
    }
  }

  temporario(temporario&& o) noexcept : caminho_(std::exchange(o.caminho_, {})), escrita_(std::move(o.escrita_)) {}
  temporario& operator=(temporario&&) = delete;
  ~temporario() {
    escrita_.reset();
    std::error_code ec;
    if (!caminho_.empty()) fs::remove(caminho_, ec);
  }

  [[nodiscard]] const fs::path& caminho() const { return caminho_; }
  [[nodiscard]] std::FILE* escrita() const { return escrita_.get(); }

  // Closes the file and gives it the final name; from then on it stays.
  base::Result<> renomear(const fs::path& arquivo) {
    const bool fechado = std::fclose(escrita_.release()) == 0;
    if (!fechado) return base::fail(sysError("close", arquivo, erroSistema(errno)));
    std::error_code ec;
    fs::rename(caminho_, arquivo, ec);
    if (ec) return base::fail(sysError("rename", arquivo, ec));
    caminho_.clear();
    return {};
  }

 private:
  temporario(fs::path caminho, std::FILE* f) : caminho_(std::move(caminho)), escrita_(f) {}
  fs::path caminho_;
  arquivoC escrita_;
};

// The archive's bytes go to the temporary file; errors name the final archive.
class saidaArquivo final : public zip::Saida {
 public:
  saidaArquivo(const temporario& temp, const fs::path& arquivo, const OpcoesZip& opcoes)
      : temp_(temp), arquivo_(arquivo), opcoes_(opcoes) {}

  base::Result<> escrever(std::span<const std::byte> dados) override {
    if (std::fwrite(dados.data(), 1, dados.size(), temp_.escrita()) != dados.size()) {
      return base::fail(sysError("write", arquivo_, erroSistema(errno)));
    }
    escritos_ += dados.size();
    return {};
  }

  base::Result<> descarregar() override {
    if (std::fflush(temp_.escrita()) != 0) return base::fail(sysError("write", arquivo_, erroSistema(errno)));
    if (opcoes_.aoGravar) opcoes_.aoGravar(temp_.caminho(), escritos_);
    return {};
  }

 private:
  const temporario& temp_;
  const fs::path& arquivo_;
  const OpcoesZip& opcoes_;
  std::uint64_t escritos_ = 0;
};

// The temporary file read back from its start, through a handle of its own.
class releituraArquivo final : public zip::Leitor {
 public:
  static base::Result<releituraArquivo> abrir(const temporario& temp, const fs::path& arquivo) {
    std::FILE* f = platform::OpenFile(temp.caminho(), "rb");
    if (f == nullptr) return base::fail(sysError("open", arquivo, erroSistema(errno)));
    // The reader asks for large pieces itself; a stdio buffer would only copy them.
    std::setvbuf(f, nullptr, _IONBF, 0);
    return releituraArquivo(arquivo, f);
  }

  base::Result<std::size_t> ler(std::span<std::byte> buf) override {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f_.get());
    if (n < buf.size() && std::ferror(f_.get())) return base::fail(sysError("read", arquivo_, erroSistema(errno)));
    return n;
  }

 private:
  releituraArquivo(const fs::path& arquivo, std::FILE* f) : arquivo_(arquivo), f_(f) {}
  fs::path arquivo_;
  arquivoC f_;
};

// A source file read through the cancellable reader.
class fonteArquivo final : public zip::Leitor {
 public:
  explicit fonteArquivo(ctxReader& leitor) : leitor_(leitor) {}
  base::Result<std::size_t> ler(std::span<std::byte> buf) override { return leitor_.read(buf); }

 private:
  ctxReader& leitor_;
};

// One archive being written and what its entries share.
struct escrita {
  const base::Context& ctx;
  zip::Escritor& zip;
  std::unordered_set<std::string> usados;  // lower-cased entry names
};

// Unix file type and permission bits of a regular file.
std::uint32_t modo(fs::perms p) {
  constexpr std::uint32_t kArquivoComum = 0100000;
  return kArquivoComum | (static_cast<std::uint32_t>(p & fs::perms::mask) & 07777);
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
  VB_TRY_ASSIGN(ctxReader leitor, ctxReader::abrir(w.ctx, caminho));
  const auto tamanho = fs::file_size(caminho, ec);
  if (ec) return base::fail(sysError("stat", caminho, ec));
  const auto quando = fs::last_write_time(caminho, ec);
  if (ec) return base::fail(sysError("stat", caminho, ec));

  const zip::Membro membro{
      .nome = nome,
      .tamanho = tamanho,
      .mtime = std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(quando)),
      .modo = modo(st.permissions()),
  };
  fonteArquivo fonte(leitor);
  auto r = w.zip.adicionar(membro, fonte);
  if (!r && base::is(r.error(), zip::ErrTamanhoMudou))
    return base::fail(base::wrap("read " + platform::toUtf8(caminho), r.error()));
  return r;
}

// Adds every regular file below `pasta`, walking each folder in lexical order;
// entry names are `prefixo` + "/" + the path below `pasta` with "/" separators.
// Symbolic links are not followed, and a folder that is one of its own
// ancestors (a bind mount or a junction looping back) is not entered again.
base::Result<> percorrer(escrita& w, const fs::path& pasta, const std::string& prefixo,
                         std::vector<fs::path>& ancestrais) {
  if (ancestrais.size() > static_cast<std::size_t>(kProfundidadeMaxima)) {
    return base::fail("pasta com mais de " + std::to_string(kProfundidadeMaxima) +
                      " níveis: " + platform::toUtf8(pasta));
  }
  std::error_code ec;
  std::vector<fs::directory_entry> filhos;
  fs::directory_iterator it(pasta, fs::directory_options::none, ec);
  if (ec) return base::fail(sysError("open", pasta, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) filhos.push_back(*it);
  if (ec) return base::fail(sysError("read", pasta, ec));
  std::ranges::sort(filhos, {}, [](const fs::directory_entry& e) { return e.path().filename().native(); });

  for (const auto& filho : filhos) {
    const auto st = filho.symlink_status(ec);
    if (ec) return base::fail(sysError("lstat", filho.path(), ec));
    const std::string nome = juntar(prefixo, platform::toUtf8(filho.path().filename()));
    if (fs::is_directory(st)) {
      const bool volta = std::ranges::any_of(ancestrais, [&](const fs::path& a) {
        std::error_code ignorado;
        return fs::equivalent(a, filho.path(), ignorado);
      });
      if (volta) continue;
      ancestrais.push_back(filho.path());
      VB_TRY(percorrer(w, filho.path(), nome, ancestrais));
      ancestrais.pop_back();
    } else if (fs::is_regular_file(st)) {
      VB_TRY(addZip(w, nome, filho.path()));
    }
  }
  return {};
}

base::Result<> adicionarPasta(escrita& w, std::string_view caminho) {
  const fs::path pasta = platform::fromUtf8(caminho);
  std::error_code ec;
  const auto st = fs::status(pasta, ec);
  if (ec) return base::fail(sysError("open", pasta, ec));
  if (!fs::is_directory(st))
    return base::fail(sysError("open", pasta, std::make_error_code(std::errc::not_a_directory)));
  std::vector<fs::path> ancestrais{pasta};
  return percorrer(w, pasta, ultimoElemento(caminho), ancestrais);
}

// A path with a NUL byte names something else than it says once it reaches the
// system (everything after the NUL is dropped): it is refused.
base::Result<> caminhoValido(std::string_view caminho) {
  if (caminho.find('\0') == std::string_view::npos) return {};
  std::string visivel;
  for (const char c : caminho) visivel += c == '\0' ? std::string("\\0") : std::string(1, c);
  return base::fail("caminho com caractere nulo: " + visivel);
}

base::Result<> empacotar(const base::Context& ctx, zip::Escritor& z, const std::vector<zipItem>& itens) {
  escrita w{.ctx = ctx, .zip = z, .usados = {}};
  for (const auto& item : itens) {
    const std::string_view caminho = semEspacos(item.caminho);
    if (caminho.empty()) continue;
    VB_TRY(caminhoValido(caminho));
    VB_TRY(item.tipo == "pasta" ? adicionarPasta(w, caminho)
                                : addZip(w, ultimoElemento(caminho), platform::fromUtf8(caminho)));
  }
  return z.fechar();
}

}  // namespace

base::Error sysError(std::string_view op, const fs::path& caminho, std::error_code ec) {
  std::string msg = ec.message();
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return base::Error(std::string(op) + " " + platform::toUtf8(caminho) + ": " + msg);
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
  std::FILE* f = platform::OpenFile(caminho, "rb");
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
                        const Reporter& reportar, const OpcoesZip& opcoes) {
  VB_TRY_ASSIGN(temporario temp, temporario::criar(arquivo));
  {
    // Everything here ends with this scope: the writer's threads first, then
    // the read-back's handle, which must be closed before the file is renamed.
    VB_TRY_ASSIGN(releituraArquivo releitura, releituraArquivo::abrir(temp, arquivo));
    saidaArquivo saida(temp, arquivo, opcoes);
    zip::Escritor z(saida, releitura, {.workers = opcoes.workers, .nivel = opcoes.nivel},
                    [&](const zip::Membro& m) { reportar("Compactado " + m.nome); });
    VB_TRY(empacotar(ctx, z, itens));
  }
  return temp.renomear(arquivo);
}

bool temporarioDe(const std::string& nome, const std::regex& final) {
  if (nome.size() <= kSufixoTemporario + 1) return false;
  const std::size_t ponto = nome.size() - kSufixoTemporario - 1;
  if (nome[ponto] != '.') return false;
  const bool sufixo = std::all_of(nome.begin() + static_cast<std::ptrdiff_t>(ponto) + 1, nome.end(),
                                  [](char c) { return kLetrasTemporario.find(c) != std::string_view::npos; });
  return sufixo && std::regex_match(nome.begin(), nome.begin() + static_cast<std::ptrdiff_t>(ponto), final);
}

}  // namespace velmarin::job
