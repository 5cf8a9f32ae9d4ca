// Packs 1 GiB of mixed files (text, already-compressed data, many small files)
// with zipItens and with Info-ZIP's `zip -r -6`, each in a process of its own,
// and reports the time ratio, the size ratio and the peak resident memory.
//
//   velmarin_bench_zip [--dir <scratch folder>] [--keep]
//   velmarin_bench_zip gerar <folder>              (makes the data, in a child
//                                                   so that the measuring parent stays small)
//   velmarin_bench_zip pack <folder> <archive>     (the measured child)
//
// The machine may be shared: besides wall time, each tool's CPU time (user +
// system, from wait4) is reported, which other load disturbs far less.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "job/zip.h"
#include "medida.h"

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

int empacotar(const fs::path& pasta, const fs::path& arquivo) {
  std::uint64_t entradas = 0;
  auto r = job::zipItens(base::Context::Background(), arquivo, {{"pasta", pasta.string()}},
                         [&](const std::string&) { ++entradas; });
  if (!r) {
    std::fprintf(stderr, "zipItens: %s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}

void mostrar(const char* quem, const medida& m, std::uint64_t bytes) {
  std::printf("%-20s %8.2f s wall %8.2f s CPU  %8.1f MiB archive  %6.1f MiB peak RSS\n", quem, m.segundos, m.cpu,
              static_cast<double>(bytes) / kMiB, m.picoMiB);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "pack") return empacotar(args[1], args[2]);
  if (args.size() == 2 && args[0] == "gerar") {
    const auto r = gerarDados(args[1]);
    std::printf("data: %.1f MiB in %llu files (text, incompressible media, small documents)\n",
                static_cast<double>(r.bytes) / kMiB, static_cast<unsigned long long>(r.arquivos));
    return 0;
  }

  fs::path base = fs::temp_directory_path();
  bool manter = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dir" && i + 1 < args.size()) base = args[++i];
    if (args[i] == "--keep") manter = true;
  }
  const fs::path raiz = base / ("velmarin-bench-zip-" + std::to_string(getpid()));
  const fs::path dados = raiz / "dados";
  try {
    std::printf("generating 1 GiB of mixed files in %s ...\n", dados.c_str());
    std::fflush(stdout);
    fs::create_directories(raiz);
    bench::medir({"/proc/self/exe", "gerar", dados.string()}, raiz);

    // Reads both tools' inputs once so that neither pays for a cold cache.
    std::system(("cat $(find '" + dados.string() + "' -type f) > /dev/null").c_str());

    const fs::path nosso = raiz / "velmarin.zip";
    const fs::path deles = raiz / "infozip.zip";
    const auto m1 = bench::medir({"/proc/self/exe", "pack", dados.string(), nosso.string()}, raiz);
    const auto m2 = bench::medir({"zip", "-r", "-6", "-q", "-D", deles.string(), "dados"}, raiz);
    const auto b1 = fs::file_size(nosso), b2 = fs::file_size(deles);
    mostrar("velmarin zipItens", m1, b1);
    mostrar("Info-ZIP zip -r -6", m2, b2);

    const double tempo = m1.segundos / m2.segundos;
    const double cpu = m1.cpu / m2.cpu;
    const double tamanho = static_cast<double>(b1) / static_cast<double>(b2);
    std::printf("time ratio %.3f wall, %.3f CPU (target <= 1.0): %s wall, %s CPU\n", tempo, cpu,
                tempo <= 1.0 ? "met" : "MISSED", cpu <= 1.0 ? "met" : "MISSED");
    std::printf("size ratio %.4f (target <= 1.02): %s\n", tamanho, tamanho <= 1.02 ? "met" : "MISSED");
    std::printf("peak RSS %.1f MiB (target < 64 MiB): %s\n", m1.picoMiB, m1.picoMiB < 64 ? "met" : "MISSED");

    const int teste = std::system(("unzip -tqq '" + nosso.string() + "'").c_str());
    std::printf("unzip -t on our archive: %s\n", teste == 0 ? "ok" : "FAILED");
    if (!manter) fs::remove_all(raiz);
    return teste == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    if (!manter) fs::remove_all(raiz);
    return 1;
  }
}
