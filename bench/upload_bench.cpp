// Uploads a 1 GiB file to the portal simulator's object storage through a
// presigned address, once with cloud::EnviarArquivo and once with `curl -T`,
// each in a process of its own, three times in alternation, and reports the
// throughput ratio and the peak resident memory of the best runs.
//
//   velmarin_bench_upload [--dir <scratch folder>]
//   velmarin_bench_upload enviar <url> <file> <headers as JSON>   (the measured child)

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "cloud/client.h"
#include "cloud/upload.h"
#include "medida.h"
#include "portal-sim/simulator.h"

namespace fs = std::filesystem;
using namespace velmarin;

namespace {

// The parent process hosts the simulator, registers a company and then a routine in it, and
// generates the file. Each upload then gets a new address, runs in a child through bench::medir,
// and has its stored object measured and removed before the next one starts. The same binary acts
// as that child when called with `enviar`, so the simulator's memory stays out of the measured
// peak.
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kTamanho = 1024 * kMiB;
constexpr const char* kToken = "bench-token";
// Runs per side, alternating; the best of each counts, since the simulator
// receiving the file shares the machine.
constexpr int kRodadas = 3;

// The return value becomes the child's exit code; bench::medir throws on anything but 0, so one
// failed upload ends the whole bench.
int enviar(const std::string& url, const fs::path& arquivo, const std::string& cabecalhosJSON) {
  const auto cabecalhos = nlohmann::json::parse(cabecalhosJSON).get<std::map<std::string, std::string>>();
  auto r = cloud::EnviarArquivo(base::Context::Background(), url, cabecalhos, arquivo, nullptr);
  if (!r) {
    std::fprintf(stderr, "EnviarArquivo: %s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}

// 1 GiB of incompressible bytes, written in 8 MiB pieces.
void gerarArquivo(const fs::path& caminho) {
  std::ofstream out(caminho, std::ios::binary | std::ios::trunc);
  // 8 MiB is 1,048,576 words of 8 bytes, and 128 passes make exactly 1 GiB. A kTamanho that is not
  // a multiple of 8 MiB would overshoot and fail the size check in main.
  std::vector<std::uint64_t> buf(8 * kMiB / 8);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t escrito = 0; escrito < kTamanho; escrito += 8 * kMiB) {
    for (auto& v : buf) {
      // The state must never be zero, or every output would be zero. It carries over between
      // pieces, so they differ, and the fixed seed gives the same file on each run.
      x ^= x >> 12, x ^= x << 25, x ^= x >> 27;
      v = x * 0x2545F4914F6CDD1Dull;
    }
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size() * 8));
  }
  if (!out) throw std::runtime_error("cannot write " + caminho.string());
}

// The headers go with the upload on both sides; chave finds the stored object afterwards.
struct destino {
  std::string url;
  std::string chave;
  std::map<std::string, std::string> cabecalhos;
};

// A fresh presigned upload address for the file, as a run would obtain it.
destino pedirEnvio(const cloud::Client& portal, const std::string& rotinaID, int n) {
  const auto ctx = base::Context::Background();
  auto exec = portal.AbrirExecucao(ctx, kToken, rotinaID);
  if (!exec) throw std::runtime_error("AbrirExecucao: " + exec.error().text());
  auto envio = portal.URLEnvio(ctx, kToken, rotinaID, exec->id, "bench-" + std::to_string(n) + ".zip",
                               static_cast<std::int64_t>(kTamanho));
  if (!envio) throw std::runtime_error("URLEnvio: " + envio.error().text());
  return {envio->url_envio, envio->chave_r2, envio->cabecalhos};
}

void mostrar(const char* quem, const bench::medida& m) {
  std::printf("%-24s %7.2f s wall %7.2f s CPU  %7.1f MiB/s  %6.1f MiB peak RSS\n", quem, m.segundos, m.cpu,
              static_cast<double>(kTamanho) / kMiB / m.segundos, m.picoMiB);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // Must come before any setup: the child only uploads, and would otherwise start a bench of its
  // own.
  if (args.size() == 4 && args[0] == "enviar") return enviar(std::string(args[1]), args[2], std::string(args[3]));

  fs::path base = fs::temp_directory_path();
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--dir") base = args[i + 1];
  }
  // The process id keeps simultaneous runs apart and limits the final remove_all to this run's
  // files.
  const fs::path raiz = base / ("velmarin-bench-upload-" + std::to_string(getpid()));
  fs::create_directories(raiz);
  int resultado = 0;
  try {
    portalsim::Simulator sim({.storageDir = raiz / "r2"});
    if (auto r = sim.start(); !r) throw std::runtime_error("simulator: " + r.error().text());
    sim.addEmpresa({.token = kToken,
                    .id = "",
                    .nome = "Bench",
                    .cnpj = "12345678000195",
                    .aceita = true,
                    .pastaDestino = std::nullopt});
    const std::string rotinaID = sim.addRotina(
        kToken, {.id = "", .chave = "bench", .tipo = "zip_arquivos", .nome = "Bench", .horario = "02:00"});
    const cloud::Client portal = cloud::New(sim.portalURL(), "1.0.27");

    const fs::path arquivo = raiz / "bench.zip";
    std::printf("generating a 1 GiB file in %s ...\n", arquivo.c_str());
    std::fflush(stdout);
    gerarArquivo(arquivo);

    // The huge starting time lets the first real run replace it.
    bench::medida nosso{.segundos = 1e9}, curl{.segundos = 1e9};
    int n = 0;
    for (int rodada = 0; rodada < kRodadas; ++rodada) {
      for (const bool ehNosso : {true, false}) {
        const destino d = pedirEnvio(portal, rotinaID, ++n);
        std::vector<std::string> argv;
        if (ehNosso) {
          // The child is still this program when the path is resolved, so it starts the same
          // binary.
          argv = {"/proc/self/exe", "enviar", d.url, arquivo.string(), nlohmann::json(d.cabecalhos).dump()};
        } else {
          // Without -f, curl would exit with 0 on an HTTP error and the failed upload would count
          // as a time.
          argv = {"curl", "-sS", "-f", "-o", "/dev/null", "-T", arquivo.string()};
          for (const auto& [k, v] : d.cabecalhos) argv.insert(argv.end(), {"-H", k + ": " + v});
          argv.push_back(d.url);
        }
        const auto m = bench::medir(argv);
        const auto recebido = fs::file_size(sim.objeto(d.chave));
        if (recebido != kTamanho) throw std::runtime_error("storage received " + std::to_string(recebido) + " bytes");
        // Keeps at most one stored 1 GiB copy on disk beside the source file.
        fs::remove(sim.objeto(d.chave));
        mostrar(ehNosso ? "cloud::EnviarArquivo" : "curl -T", m);
        auto& melhor = ehNosso ? nosso : curl;
        // Copies the whole measurement, so CPU and peak memory belong to the fastest run and are
        // not minima of their own.
        if (m.segundos < melhor.segundos) melhor = m;
      }
    }
    // Both sides send the same bytes, so throughput is the inverse of time: curl at 2.0 s against
    // 1.6 s gives 1.25.
    const double razao = curl.segundos / nosso.segundos;
    std::printf("throughput ratio (ours / curl, best of 3) %.3f (target >= 0.95): %s\n", razao,
                razao >= 0.95 ? "met" : "MISSED");
    std::printf("peak RSS %.1f MiB (curl %.1f MiB)\n", nosso.picoMiB, curl.picoMiB);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    resultado = 1;
  }
  // The simulator lives inside the try block, so it is already destroyed when its storage folder
  // goes.
  fs::remove_all(raiz);
  return resultado;
}
