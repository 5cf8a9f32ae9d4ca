// Packs with zipItens and with Info-ZIP's zip, each in a process of its own, in
// pairs run one after the other (alternating which goes first), and reports the
// time ratio, the size ratio and the peak resident memory. Two inputs of 1 GiB:
// a folder of mixed files (text, already-compressed data, many small files)
// against `zip -r -6`, and one database-dump-like file against `zip -6`.
//
//   velmarin_bench_zip [--dir <scratch folder>] [--pares N] [--keep]
//   velmarin_bench_zip gerar <folder>                   (makes the data, in a child
//                                                        so that the measuring parent stays small)
//   velmarin_bench_zip pack <pasta|arquivo> <path> <archive>   (the measured child)
//
// The machine may be shared: besides wall time, each tool's CPU time (user +
// system, from wait4) is reported, which other load disturbs less; the median
// pair is the figure that counts.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "job/zip.h"
#include "medida.h"
#include "zip/zip.h"

namespace fs = std::filesystem;
using namespace velmarin;
using bench::medida;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Deterministic, fast pseudo-random numbers (xorshift64*).
struct aleatorio {
  std::uint64_t x;
  std::uint64_t proximo() {
    x ^= x >> 12, x ^= x << 25, x ^= x >> 27;
    return x * 0x2545F4914F6CDD1Dull;
  }
};

// Text that compresses like logs and exports do: lines of words drawn from a
// vocabulary with a skewed frequency, numbers and dates.
class gerador {
 public:
  explicit gerador(std::uint64_t semente) : r_{semente} {
    const char* silabas[] = {"ba", "ca", "da", "fe", "ge", "li", "mo", "nu", "pa",  "que",  "ro",  "sa",
                             "ta", "ve", "xi", "zo", "an", "em", "in", "os", "cao", "ment", "tra", "pro"};
    for (int i = 0; i < 2000; ++i) {
      std::string p;
      const int n = 1 + static_cast<int>(r_.proximo() % 4);
      for (int k = 0; k < n; ++k) p += silabas[r_.proximo() % std::size(silabas)];
      vocabulario_.push_back(std::move(p));
    }
  }

  void texto(std::string& out, std::size_t tamanho) {
    out.clear();
    while (out.size() < tamanho) {
      out += "2026-10-";
      out += std::to_string(10 + r_.proximo() % 20);
      out += ";";
      out += std::to_string(r_.proximo() % 100000);
      for (int w = 0; w < 12; ++w) {
        // Squaring skews the choice towards the first words, as in real text.
        const std::uint64_t a = r_.proximo() % vocabulario_.size();
        out += ' ';
        out += vocabulario_[a * a / vocabulario_.size()];
      }
      out += '\n';
    }
    out.resize(tamanho);
  }

  void binario(std::string& out, std::size_t tamanho) {
    out.resize(tamanho);
    for (std::size_t i = 0; i + 8 <= tamanho; i += 8) {
      const std::uint64_t v = r_.proximo();
      std::memcpy(out.data() + i, &v, 8);
    }
  }

 private:
  aleatorio r_;
  std::vector<std::string> vocabulario_;
};

void escrever(const fs::path& p, const std::string& dados) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(dados.data(), static_cast<std::streamsize>(dados.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

struct resumoDados {
  std::uint64_t bytes = 0;
  std::uint64_t arquivos = 0;
};

// 384 MiB of text in 12 files, 384 MiB of incompressible data in 12 files and
// 256 MiB in 16,384 small files (half text, half binary) over 64 folders.
resumoDados gerarDados(const fs::path& raiz) {
  gerador g(42);
  resumoDados r;
  std::string buf;
  const auto gravar = [&](const fs::path& p) {
    escrever(p, buf);
    r.bytes += buf.size();
    ++r.arquivos;
  };
  fs::create_directories(raiz / "texto");
  fs::create_directories(raiz / "midia");
  for (int i = 0; i < 12; ++i) {
    g.texto(buf, 32 * kMiB);
    gravar(raiz / "texto" / ("export-" + std::to_string(i) + ".csv"));
    g.binario(buf, 32 * kMiB);
    gravar(raiz / "midia" / ("foto-" + std::to_string(i) + ".jpg"));
  }
  aleatorio tam{7};
  for (int d = 0; d < 64; ++d) {
    const fs::path pasta = raiz / "docs" / ("pasta-" + std::to_string(d));
    fs::create_directories(pasta);
    for (int i = 0; i < 256; ++i) {
      const std::size_t n = 1024 + tam.proximo() % (30 * 1024);
      if (i % 2 == 0) {
        g.texto(buf, n);
        gravar(pasta / ("nota-" + std::to_string(i) + ".txt"));
      } else {
        g.binario(buf, n);
        gravar(pasta / ("anexo-" + std::to_string(i) + ".pdf"));
      }
    }
  }
  return r;
}

// One 1 GiB file shaped like a database dump: pages of records (text fields,
// numbers, dates) with binary runs between them.
std::uint64_t gerarDump(const fs::path& caminho) {
  gerador g(99);
  std::ofstream out(caminho, std::ios::binary | std::ios::trunc);
  std::string texto, binario;
  std::uint64_t escrito = 0;
  while (escrito < 1024 * kMiB) {
    g.texto(texto, 48 * 1024);
    g.binario(binario, 16 * 1024);
    out << texto << binario;
    escrito += texto.size() + binario.size();
  }
  if (!out) throw std::runtime_error("cannot write " + caminho.string());
  return escrito;
}

int empacotar(std::string_view tipo, const fs::path& caminho, const fs::path& arquivo) {
  auto r = job::zipItens(base::Context::Background(), arquivo, {{std::string(tipo), caminho.string()}},
                         [](const std::string&) {});
  if (!r) {
    std::fprintf(stderr, "zipItens: %s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}

void mostrar(const char* quem, const medida& m, std::uint64_t bytes) {
  std::printf("  %-22s %8.2f s wall %8.2f s CPU  %8.1f MiB archive  %6.1f MiB peak RSS\n", quem, m.segundos, m.cpu,
              static_cast<double>(bytes) / kMiB, m.picoMiB);
}

struct caso {
  const char* nome;
  const char* tipo;  // item type for zipItens
  fs::path entrada;
  const char* rotulo;              // Info-ZIP's command as shown
  std::vector<std::string> deles;  // that command without the archive and the input
};

// Runs the pairs of one case; true when every target is met.
bool medirCaso(const caso& c, const fs::path& raiz, int pares) {
  std::printf("== %s\n", c.nome);
  const fs::path nosso = raiz / "velmarin.zip";
  const fs::path deles = raiz / "infozip.zip";
  std::vector<double> tempos, cpus;
  double pico = 0, tamanho = 0;
  bool integro = true;
  for (int p = 0; p < pares; ++p) {
    fs::remove(nosso);
    fs::remove(deles);
    auto comando = c.deles;
    comando.push_back(deles.string());
    comando.push_back(c.entrada.filename().string());
    medida m1, m2;
    const auto nossoLado = [&] {
      m1 = bench::medir({"/proc/self/exe", "pack", c.tipo, c.entrada.string(), nosso.string()}, raiz);
    };
    const auto ladoDeles = [&] { m2 = bench::medir(comando, c.entrada.parent_path().string()); };
    if (p % 2 == 0) {
      nossoLado();
      ladoDeles();
    } else {
      ladoDeles();
      nossoLado();
    }
    const auto b1 = fs::file_size(nosso), b2 = fs::file_size(deles);
    std::printf(" pair %d (%s first)\n", p + 1, p % 2 == 0 ? "ours" : "Info-ZIP");
    mostrar("velmarin zipItens", m1, b1);
    mostrar(c.rotulo, m2, b2);
    std::printf("  ratio %.3f wall, %.3f CPU\n", m1.segundos / m2.segundos, m1.cpu / m2.cpu);
    tempos.push_back(m1.segundos / m2.segundos);
    cpus.push_back(m1.cpu / m2.cpu);
    pico = std::max(pico, m1.picoMiB);
    tamanho = static_cast<double>(b1) / static_cast<double>(b2);
    integro = integro && std::system(("unzip -tqq '" + nosso.string() + "'").c_str()) == 0;
  }
  const double t = bench::mediana(tempos);
  std::printf(" median time ratio %.3f wall (target <= 0.6): %s; %.3f CPU\n", t, t <= 0.6 ? "met" : "MISSED",
              bench::mediana(cpus));
  std::printf(" size ratio %.4f (target <= 1.01): %s\n", tamanho, tamanho <= 1.01 ? "met" : "MISSED");
  std::printf(" peak RSS %.1f MiB (target < 64 MiB): %s\n", pico, pico < 64 ? "met" : "MISSED");
  std::printf(" unzip -t on our archives: %s\n", integro ? "ok" : "FAILED");
  std::fflush(stdout);
  fs::remove(nosso);
  fs::remove(deles);
  return t <= 0.6 && tamanho <= 1.01 && pico < 64 && integro;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "pack") return empacotar(args[1], args[2], args[3]);
  if (args.size() == 2 && args[0] == "gerar") {
    const fs::path raiz = args[1];
    const auto r = gerarDados(raiz / "dados");
    std::printf("folder: %.1f MiB in %llu files (text, incompressible media, small documents)\n",
                static_cast<double>(r.bytes) / kMiB, static_cast<unsigned long long>(r.arquivos));
    std::printf("dump: %.1f MiB in one file\n", static_cast<double>(gerarDump(raiz / "dump.fbk")) / kMiB);
    return 0;
  }

  const auto [base, pares, manter] = bench::lerOpcoes(args);
  const fs::path raiz = base / ("velmarin-bench-zip-" + std::to_string(getpid()));
  try {
    std::printf("generating 2 GiB of data in %s ...\n", raiz.c_str());
    std::fflush(stdout);
    fs::create_directories(raiz);
    bench::medir({"/proc/self/exe", "gerar", raiz.string()}, raiz);
    std::printf("workers: %u (hardware threads: %u)\n", zip::workersPadrao(), std::thread::hardware_concurrency());

    bench::aquecer(raiz);

    const bool pasta = medirCaso(
        {"1 GiB mixed folder", "pasta", raiz / "dados", "Info-ZIP zip -r -6", {"zip", "-r", "-6", "-q", "-D"}}, raiz,
        pares);
    const bool dump = medirCaso(
        {"1 GiB single dump file", "arquivo", raiz / "dump.fbk", "Info-ZIP zip -6", {"zip", "-6", "-q"}}, raiz, pares);
    if (!manter) fs::remove_all(raiz);
    return pasta && dump ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    if (!manter) fs::remove_all(raiz);
    return 1;
  }
}
