// A scheduled zip routine run the way users run it: the service binary (console
// mode) with a data folder holding a company token and a file routine due now,
// against the portal simulator, packing a folder of many small files, random
// bytes and text. The packing time is taken from the run's "Arquivo local" log
// line to its "Gerado" line, as the store shows them; `zip -r -6` packs the same
// folder in the same pair. Pairs alternate which side goes first.
//
//   velmarin_bench_servico [--dir <scratch folder>] [--pares N] [--keep]
//   velmarin_bench_servico gerar <folder>   (makes the data, in a child)
//
// The times of the log lines are those at which a poll of the store (every
// 50 ms) first saw them; lines reach the store at most 250 ms after they are
// logged, so each end may be late by up to about 0.3 s. The service's CPU time
// over the same span comes from /proc, so that the CPU ratio stays meaningful
// on a machine busy with other work, where the wall ratio does not.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "http/server.h"
#include "medida.h"
#include "portal-sim/simulator.h"
#include "secret/vault.h"
#include "store/db.h"
#include "zip/zip.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace velmarin;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr const char* kToken = "bench-servico-token";
constexpr auto kPoll = 50ms;
constexpr auto kLimiteRun = 30min;

struct aleatorio {
  std::uint64_t x;
  std::uint64_t proximo() {
    x ^= x >> 12, x ^= x << 25, x ^= x >> 27;
    return x * 0x2545F4914F6CDD1Dull;
  }
};

void texto(aleatorio& r, std::string& out, std::size_t n) {
  static const char* palavras[] = {"cliente", "pedido",   "nota",    "fiscal",  "valor",     "total",
                                   "empresa", "estoque",  "produto", "entrega", "pagamento", "2026-10-15",
                                   "ok",      "pendente", "R$",      "cnpj"};
  out.clear();
  while (out.size() < n) {
    for (int w = 0; w < 10; ++w) {
      const std::uint64_t a = r.proximo() % std::size(palavras);
      out += palavras[a * a / std::size(palavras)];
      out += ';';
    }
    out += std::to_string(r.proximo() % 100000);
    out += '\n';
  }
  out.resize(n);
}

void binario(aleatorio& r, std::string& out, std::size_t n) {
  out.resize(n);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = r.proximo();
    std::memcpy(out.data() + i, &v, 8);
  }
}

void escrever(const fs::path& p, const std::string& dados) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(dados.data(), static_cast<std::streamsize>(dados.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// 300 MiB of random bytes in 10 files, 300 MiB of text in 10 files and 20,000
// small files (1-30 KiB, two thirds text) over 100 folders.
void gerar(const fs::path& raiz) {
  aleatorio r{2026};
  std::string buf;
  std::uint64_t bytes = 0, arquivos = 0;
  const auto gravar = [&](const fs::path& p) {
    escrever(p, buf);
    bytes += buf.size();
    ++arquivos;
  };
  fs::create_directories(raiz / "midia");
  fs::create_directories(raiz / "exportacoes");
  for (int i = 0; i < 10; ++i) {
    binario(r, buf, 30 * kMiB);
    gravar(raiz / "midia" / ("video-" + std::to_string(i) + ".mp4"));
    texto(r, buf, 30 * kMiB);
    gravar(raiz / "exportacoes" / ("vendas-" + std::to_string(i) + ".csv"));
  }
  for (int d = 0; d < 100; ++d) {
    const fs::path pasta = raiz / "documentos" / ("pasta-" + std::to_string(d));
    fs::create_directories(pasta);
    for (int i = 0; i < 200; ++i) {
      const std::size_t n = 1024 + r.proximo() % (29 * 1024);
      if (i % 3 == 2) {
        binario(r, buf, n);
        gravar(pasta / ("anexo-" + std::to_string(i) + ".pdf"));
      } else {
        texto(r, buf, n);
        gravar(pasta / ("nota-" + std::to_string(i) + ".txt"));
      }
    }
  }
  std::printf("data: %.1f MiB in %llu files\n", static_cast<double>(bytes) / kMiB,
              static_cast<unsigned long long>(arquivos));
}

// A data folder as the panel leaves it: the token, the destination folder and
// one file routine due since midnight, known to the portal.
void prepararDados(portalsim::Simulator& sim, const fs::path& programData, const fs::path& pasta,
                   const fs::path& destino) {
  const char* antes = std::getenv("ProgramData");
  const std::optional<std::string> anterior = antes ? std::optional<std::string>(antes) : std::nullopt;
  ::setenv("ProgramData", programData.c_str(), 1);
  auto ok = secret::Save(kToken);
  if (!ok) throw std::runtime_error("token: " + ok.error().text());
  auto caminho = store::DefaultPath();
  if (!caminho) throw std::runtime_error("store: " + caminho.error().text());
  auto db = store::Open(*caminho);
  if (!db) throw std::runtime_error("store: " + db.error().text());
  portalsim::Rotina r;
  r.chave = "docs";
  r.tipo = "zip_arquivos";
  r.nome = "Documentos";
  r.horario = "00:00";
  const std::string remoto = sim.addRotina(kToken, r);
  const std::string detalhe =
      nlohmann::json{{"itens", nlohmann::json::array({{{"tipo", "pasta"}, {"caminho", pasta.string()}}})}}.dump();
  store::ConfigLocal local;
  local.Chave = "docs";
  local.Tipo = "zip_arquivos";
  local.Nome = "Documentos";
  local.Horario = "00:00";
  local.QuantidadeArquivos = 7;
  local.RetencaoDias = 30;
  local.Ativo = true;
  local.ConfigJSON = detalhe;
  store::RotinaLocal doPortal;
  doPortal.Chave = local.Chave;
  doPortal.Tipo = local.Tipo;
  doPortal.RemoteID = remoto;
  doPortal.Nome = local.Nome;
  doPortal.Horario = local.Horario;
  doPortal.QuantidadeArquivos = local.QuantidadeArquivos;
  doPortal.RetencaoDias = local.RetencaoDias;
  doPortal.Ativo = true;
  const bool salvo = db->SetPasta(destino.string()) && db->SaveConfig({local}) && db->ReplaceRotinas({doPortal});
  if (!salvo) throw std::runtime_error("cannot save the routine");
  if (anterior) {
    ::setenv("ProgramData", anterior->c_str(), 1);
  } else {
    ::unsetenv("ProgramData");
  }
}

// A loopback port nobody listens on right now, for the service's status API.
int portaLivre() {
  auto l = http::Listener::Listen(0);
  return l ? l->port() : 0;
}

pid_t iniciarServico(const std::map<std::string, std::string>& proprias) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entrada = *e;
    if (!proprias.contains(entrada.substr(0, entrada.find('=')))) env.push_back(entrada);
  }
  for (const auto& [nome, valor] : proprias) env.push_back(nome + "=" + valor);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string programa = VELMARIN_BACKUP_EXE, palavra = "service";
  char* argv[] = {programa.data(), palavra.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, programa.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
    throw std::runtime_error("cannot start the service");
  }
  return pid;
}

struct tempoRun {
  double empacotar = 0;  // from "Arquivo local" to "Gerado"
  double cpu = 0;        // the service's CPU seconds (user + system) over the same span
  std::string status;
};

// CPU seconds (user + system) a running process has used so far.
double cpuDe(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string tudo((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream campos(tudo.substr(tudo.rfind(')') + 2));
  std::string campo;
  double tiques = 0;
  for (int i = 3; campos >> campo && i <= 15; ++i) {
    if (i == 14 || i == 15) tiques += std::stod(campo);
  }
  return tiques / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Whether the run's log in the store holds a line starting with `prefixo`. Read
// straight from the log table: the store's own reader gives the last 300 lines,
// and thousands of "Compactado" lines come between the two this bench times.
bool temLinha(const fs::path& banco, const std::string& id, const std::string& prefixo) {
  sqlite3* db = nullptr;
  bool achou = false;
  if (sqlite3_open_v2(banco.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM execucao_log WHERE execucao_id = ? AND substr(texto, 1, length(?)) = ?",
                           -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, prefixo.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, prefixo.c_str(), -1, SQLITE_TRANSIENT);
      achou = sqlite3_step(st) == SQLITE_ROW;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return achou;
}

// Follows the run in the store until it ends.
tempoRun acompanhar(const fs::path& banco, pid_t servico) {
  using relogio = std::chrono::steady_clock;
  std::optional<relogio::time_point> inicio, fim;
  double cpuInicio = 0, cpuFim = 0;
  const auto limite = relogio::now() + kLimiteRun;
  std::optional<store::DB> db;
  while (relogio::now() < limite) {
    std::this_thread::sleep_for(kPoll);
    if (!db) {
      if (!fs::exists(banco)) continue;
      auto aberto = store::Open(banco);
      if (!aberto) continue;
      db.emplace(std::move(*aberto));
    }
    auto runs = db->ListExecucoes("", 1);
    if (!runs || runs->empty()) continue;
    const store::Execucao& run = runs->front();
    const auto agora = relogio::now();
    if (!inicio && temLinha(banco, run.ID, "Arquivo local: ")) {
      inicio = agora;
      cpuInicio = cpuDe(servico);
    }
    if (!fim && temLinha(banco, run.ID, "Gerado ")) {
      fim = agora;
      cpuFim = cpuDe(servico);
    }
    if (run.Status != store::kEmAndamento) {
      if (!inicio || !fim) throw std::runtime_error("the run ended " + run.Status + ": " + run.Erro);
      return {std::chrono::duration<double>(*fim - *inicio).count(), cpuFim - cpuInicio, run.Status};
    }
  }
  throw std::runtime_error("the run did not end in time");
}

tempoRun rodarServico(const fs::path& raiz, const fs::path& pasta, int rodada) {
  const fs::path lugar = raiz / ("servico-" + std::to_string(rodada));
  const fs::path programData = lugar / "ProgramData";
  const fs::path destino = lugar / "destino";
  fs::create_directories(programData);
  fs::create_directories(destino);
  fs::create_directories(lugar / "tmp");
  fs::create_directories(lugar / "lock");
  portalsim::Simulator sim({.storageDir = lugar / "storage"});
  portalsim::Empresa empresa;
  empresa.token = kToken;
  empresa.nome = "Bench Ltda";
  empresa.cnpj = "12345678000195";
  empresa.aceita = true;
  sim.addEmpresa(empresa);
  if (auto r = sim.start(); !r) throw std::runtime_error("simulator: " + r.error().text());
  prepararDados(sim, programData, pasta, destino);

  const pid_t pid = iniciarServico({{"ProgramData", programData.string()},
                                    {"TMPDIR", (lugar / "tmp").string()},
                                    {"VELMARIN_LOCK_DIR", (lugar / "lock").string()},
                                    {"VELMARIN_STATUS_ADDR", "127.0.0.1:" + std::to_string(portaLivre())},
                                    {"VELMARIN_PORTAL_URL", sim.portalURL()}});
  tempoRun t;
  try {
    t = acompanhar(programData / "VelmarinBackup" / "velmarin_backup.db", pid);
  } catch (...) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw;
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  sim.stop();
  std::printf("  service run: %s, %.2f s wall, %.2f s CPU from \"Arquivo local\" to \"Gerado\"\n", t.status.c_str(),
              t.empacotar, t.cpu);
  fs::remove_all(lugar);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "gerar") {
    gerar(args[1]);
    return 0;
  }
  const auto [base, pares, manter] = bench::lerOpcoes(args);
  const fs::path raiz = base / ("velmarin-bench-servico-" + std::to_string(getpid()));
  const fs::path pasta = raiz / "Documentos";
  try {
    std::printf("generating the folder in %s ...\n", pasta.c_str());
    std::fflush(stdout);
    fs::create_directories(raiz);
    bench::medir({"/proc/self/exe", "gerar", pasta.string()}, raiz);
    std::printf("workers: %u (hardware threads: %u)\n", zip::workersPadrao(), std::thread::hardware_concurrency());
    bench::aquecer(pasta);

    std::vector<double> razoes, razoesCpu;
    for (int p = 0; p < pares; ++p) {
      std::printf("pair %d (%s first)\n", p + 1, p % 2 == 0 ? "service" : "Info-ZIP");
      tempoRun nosso;
      bench::medida deles;
      const fs::path arquivoDeles = raiz / "infozip.zip";
      const auto ladoDeles = [&] {
        fs::remove(arquivoDeles);
        deles = bench::medir({"zip", "-r", "-6", "-q", "-D", arquivoDeles.string(), "Documentos"}, raiz);
        std::printf("  zip -r -6: %.2f s wall, %.2f s CPU\n", deles.segundos, deles.cpu);
        fs::remove(arquivoDeles);
      };
      if (p % 2 == 0) {
        nosso = rodarServico(raiz, pasta, p);
        ladoDeles();
      } else {
        ladoDeles();
        nosso = rodarServico(raiz, pasta, p);
      }
      razoes.push_back(nosso.empacotar / deles.segundos);
      razoesCpu.push_back(nosso.cpu / deles.cpu);
      std::printf("  ratio %.3f wall, %.3f CPU\n", razoes.back(), razoesCpu.back());
      std::fflush(stdout);
    }
    const double m = bench::mediana(razoes);
    std::printf("median CPU ratio %.3f\n", bench::mediana(razoesCpu));
    std::printf("median ratio %.3f (target <= 0.6): %s\n", m, m <= 0.6 ? "met" : "MISSED");
    if (!manter) fs::remove_all(raiz);
    return m <= 0.6 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    if (!manter) fs::remove_all(raiz);
    return 1;
  }
}
