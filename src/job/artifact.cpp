/*
 * Produces the zip archive of one run in the destination folder and computes the names it uses.
 * gerar branches on the routine type: a database routine is dumped into a private temporary folder
 * and the dump is then zipped, while any other type has its items zipped directly. Both paths
 * first clear half-written archives of earlier runs, recognised by a regex built from the same
 * slug that names the new archive. The naming functions and those regexes therefore have to change
 * together.
 */
#include "job/artifact.h"

#include <chrono>
#include <random>
#include <regex>

#include "job/dump.h"
#include "job/zip.h"
#include "platform/folders.h"
#include "platform/path.h"
#include "platform/tools.h"

namespace fs = std::filesystem;

namespace velmarin::job {

namespace {

constexpr std::string_view kBancoDados = "banco_dados";
constexpr std::string_view kZipArquivos = "zip_arquivos";
constexpr std::string_view kPostgres = "postgres";

// A new folder "velmarin-backup-<random>" in the system's temporary folder,
// open to this account only, removed with its contents when this object goes away.
class pastaTemporaria {
 public:
  static base::Result<pastaTemporaria> criar() {
    std::random_device aleatorio;
    const fs::path raiz = platform::TempDir();
    for (;;) {
      fs::path p = raiz / ("velmarin-backup-" + std::to_string(aleatorio()));
      std::error_code ec;
      // create_directory returns false with `ec` clear when a directory of that name already
      // exists, so an existing folder is never adopted; only that case loops, and a real error
      // returns below.
      if (fs::create_directory(p, ec)) {
        // Ownership is taken before the permissions are set, so a failure there still removes the
        // new folder.
        pastaTemporaria temp(std::move(p));
        // The dump inside is a whole company database: only this account reads it.
        fs::permissions(temp.caminho_, fs::perms::owner_all, ec);
        if (ec) return base::fail(sysError("chmod", temp.caminho_, ec));
        return temp;
      }
      if (ec) return base::fail(sysError("mkdir", p, ec));
      // The name was taken: draw another.
    }
  }
  // The exchange leaves the source path empty, which its destructor reads as nothing to remove;
  // otherwise returning the object from criar could delete the folder just handed over.
  pastaTemporaria(pastaTemporaria&& o) noexcept : caminho_(std::exchange(o.caminho_, {})) {}
  pastaTemporaria& operator=(pastaTemporaria&&) = delete;
  ~pastaTemporaria() {
    std::error_code ec;
    if (!caminho_.empty()) fs::remove_all(caminho_, ec);
  }
  [[nodiscard]] const fs::path& caminho() const { return caminho_; }

 private:
  explicit pastaTemporaria(fs::path p) : caminho_(std::move(p)) {}
  fs::path caminho_;
};

// "." made literal: the names here hold only letters, digits, ".", "_" and "-".
std::string literal(std::string_view texto) {
  std::string out;
  for (const char c : texto) {
    // An unescaped dot would match any character: "loja.1" has to become "loja\.1", or the cleanup
    // would also accept "lojax1".
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

// Removes the temporary archives that a run killed while packing left in the
// folder: only regular files named as this routine's archives are, plus the
// temporary suffix; nothing else in the folder is touched.
void removerTemporarios(const fs::path& pasta, const std::regex& nomeFinal, const Reporter& reportar) {
  std::error_code ec;
  // A folder that cannot be opened or read further just ends the loop, so cleanup never fails the
  // run.
  for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
    std::error_code ecTipo;
    // symlink_status does not follow links, so a link is skipped even when it points to a regular
    // file.
    if (!fs::is_regular_file(it->symlink_status(ecTipo))) continue;
    const std::string nome = platform::toUtf8(it->path().filename());
    if (!temporarioDe(nome, nomeFinal)) continue;
    std::error_code ecRemover;
    if (fs::remove(it->path(), ecRemover)) {
      reportar("Temporário de uma execução interrompida removido: " + nome);
    } else if (ecRemover) {
      reportar("Não foi possível remover o temporário de uma execução interrompida: " +
               sysError("remove", it->path(), ecRemover).text());
    }
  }
}

std::string_view extensaoArquivo(const store::ConfigLocal& rotina) {
  return rotina.Tipo == kZipArquivos ? ".zip" : rotina.Motor == kPostgres ? ".backup" : ".fbk";
}

base::Result<Artefato> gerarDump(const base::Context& ctx, const fs::path& pasta, const Reporter& reportar,
                                 const Request& req, const detalhe& d) {
  // A dump archive's name: the base's slug, "_backup_", the day and ".zip".
  removerTemporarios(pasta, std::regex(literal(slug(baseDump(d, req.Rotina.Motor), '_')) + R"(_backup_\d{8}\.zip)"),
                     reportar);
  // Has to outlive zipItens, which reads the dump from this folder; every return from here on,
  // early errors included, removes it.
  VB_TRY_ASSIGN(const pastaTemporaria temp, pastaTemporaria::criar());
  reportar("Pasta temporária: " + platform::toUtf8(temp.caminho()));

  const bool postgres = req.Rotina.Motor == kPostgres;
  const std::string_view extensao = postgres ? ".dump" : ".fbk";
  const std::string nome = nomeDump(baseDump(d, req.Rotina.Motor), extensao);
  const std::string dump = platform::toUtf8(temp.caminho() / nome);

  if (postgres) {
    const std::string ferramenta = d.pg_dump.empty() ? platform::FindPgDump() : d.pg_dump;
    VB_TRY(dumpPostgres(ctx, ferramenta, or_(d.servidor, "localhost"), orInt(d.porta, 5432), d.banco,
                        or_(d.usuario, "postgres"), req.Senha, dump, reportar));
  } else {
    const std::string ferramenta = d.gbak.empty() ? platform::FindGbak() : d.gbak;
    VB_TRY(dumpFirebird(ctx, ferramenta, or_(d.servidor, "localhost"), orInt(d.porta, 3050), d.caminho_banco,
                        or_(d.usuario, "SYSDBA"), req.Senha, dump, reportar));
  }

  Artefato a;
  // Derived from `nome` instead of a second nomeDump call, so the day stays the same when a dump
  // runs past midnight: "loja_sul_backup_20240305.dump" loses its 5-character extension and
  // becomes "loja_sul_backup_20240305.zip".
  a.nome = nome.substr(0, nome.size() - extensao.size()) + ".zip";
  a.caminho = pasta / a.nome;
  reportar("Compactando o dump em " + a.nome);
  VB_TRY(zipItens(ctx, a.caminho, {{"arquivo", dump}}, reportar));
  return a;
}

}  // namespace

base::Result<Artefato> gerar(const base::Context& ctx, const fs::path& pasta, const Reporter& reportar,
                             const Request& req, const detalhe& d) {
  if (req.Rotina.Tipo == kBancoDados) return gerarDump(ctx, pasta, reportar, req, d);
  if (d.itens.empty()) return base::fail(std::string(kZipSemArquivos));

  // Date and time are left open, so leftovers of any earlier day match, but only under the
  // routine's current name.
  removerTemporarios(pasta,
                     std::regex(literal(slug(req.Rotina.Nome, '-')) + R"(-\d{4}-\d{2}-\d{2}-\d{4})" +
                                literal(extensaoArquivo(req.Rotina))),
                     reportar);
  Artefato a;
  a.nome = nomeArquivo(req.Rotina);
  a.caminho = pasta / a.nome;
  reportar("Arquivo local: " + platform::toUtf8(a.caminho));
  VB_TRY(zipItens(ctx, a.caminho, d.itens, reportar));
  return a;
}

std::string slug(std::string_view texto, char c) {
  const auto permitido = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' ||
           ch == '-';
  };
  std::string out;
  bool dentroDeCorrida = false;  // inside a run of characters outside the set
  for (const char ch : minusculas(semEspacos(texto))) {
    // Each byte of a letter outside ASCII falls outside the set, so an accented
    // letter becomes one `c` like any other run.
    if (permitido(ch)) {
      // Only replaced characters collapse; an allowed one is copied even if it equals `c`, so "a -
      // b" with '-' gives "a---b", while "Loja São João" gives "loja-s-o-jo-o".
      out += ch;
      dentroDeCorrida = false;
    } else if (!dentroDeCorrida) {
      out += c;
      dentroDeCorrida = true;
    }
  }
  const auto ini = out.find_first_not_of(c);
  // Reached when the text was empty or came down to nothing but `c`, so a file name never starts
  // with an empty slug.
  if (ini == std::string::npos) return "backup";
  return out.substr(ini, out.find_last_not_of(c) - ini + 1);
}

std::string nomeArquivo(const store::ConfigLocal& rotina, base::SysTime agora) {
  // gerar's cleanup regex spells out this layout. "Loja Sul" at 14:05 on 5 March 2024 gives
  // "loja-sul-2024-03-05-1405" before the extension.
  return slug(rotina.Nome, '-') + "-" + base::formatLocal(agora, "%Y-%m-%d-%H%M") +
         std::string(extensaoArquivo(rotina));
}

std::string nomeArquivo(const store::ConfigLocal& rotina) {
  return nomeArquivo(rotina, std::chrono::system_clock::now());
}

std::string nomeDump(std::string_view base, std::string_view extensao, base::SysTime agora) {
  // `extensao` is appended as it stands, so it must bring its own dot; gerarDump's regex relies on
  // "_backup_" and the eight digits.
  return slug(base, '_') + "_backup_" + base::formatLocal(agora, "%Y%m%d") + std::string(extensao);
}

std::string nomeDump(std::string_view base, std::string_view extensao) {
  return nomeDump(base, extensao, std::chrono::system_clock::now());
}

std::string baseDump(const detalhe& d, std::string_view motor) {
  if (motor == kPostgres) return d.banco;
  std::string_view nome = d.caminho_banco;
  // Folders go first, so a dot in a folder name is not taken for the extension:
  // "/srv/dados.old/loja" gives "loja". Both separators count on every platform, so
  // "C:\Dados\loja.v2.fdb" leaves "loja.v2.fdb".
  if (const auto sep = nome.find_last_of("/\\"); sep != std::string_view::npos) nome.remove_prefix(sep + 1);
  // Only the last extension is cut, giving "loja.v2"; a file named just ".fdb" gives an empty
  // base, which slug turns into "backup".
  if (const auto ponto = nome.rfind('.'); ponto != std::string_view::npos) nome = nome.substr(0, ponto);
  return std::string(nome);
}

}  // namespace velmarin::job
