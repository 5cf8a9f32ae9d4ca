// The hand-off script's pure pieces, on both systems: the PowerShell quoting, the script
// text in which every value stays one literal, and the fallback install folder.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/elevation.h"
#include "platform/path.h"
#include "platform/system.h"
#include "testkit/testkit.h"
#include "updater/aplicar.h"

namespace velmarin::updater::detail {
namespace {

namespace fs = std::filesystem;

// The characters PowerShell takes for a single quote: the ASCII one and ‘ ’ ‚ ‛.
std::size_t aspaEm(std::string_view s, std::size_t i) {
  if (i < s.size() && s[i] == '\'') return 1;
  for (std::string_view a : {"\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"}) {
    if (s.substr(i).starts_with(a)) return a.size();
  }
  return 0;
}

// A script split as PowerShell's tokenizer reads single-quoted strings: the code with each
// literal replaced by '', and the literals' values in order (two quotes in a row are the
// second one). Nothing when a literal is left open.
struct Partes {
  std::string codigo;
  std::vector<std::string> literais;
};
std::optional<Partes> separar(std::string_view script) {
  Partes p;
  std::size_t i = 0;
  while (i < script.size()) {
    std::size_t n = aspaEm(script, i);
    if (n == 0) {
      p.codigo += script[i++];
      continue;
    }
    i += n;
    std::string valor;
    for (;;) {
      if (i >= script.size()) return std::nullopt;
      n = aspaEm(script, i);
      if (n == 0) {
        valor += script[i++];
        continue;
      }
      const std::size_t m = aspaEm(script, i + n);
      if (m == 0) {
        i += n;
        break;
      }
      valor += script.substr(i + n, m);
      i += n + m;
    }
    p.codigo += "''";
    p.literais.push_back(valor);
  }
  return p;
}

Entrega entregaCom(const std::string& v) {
  return Entrega{.instalador = platform::fromUtf8("inst " + v),
                 .versao = "1.0.28" + v,
                 .exeDestino = platform::fromUtf8("exe " + v),
                 .processo = "proc " + v,
                 .logTemporario = platform::fromUtf8("temp " + v),
                 .logCompartilhado = platform::fromUtf8("compart " + v),
                 .setupLog = platform::fromUtf8("setup " + v)};
}

TEST(PsQuote, DoublesEveryQuotePowerShellReadsAndNothingElse) {
  struct Caso {
    std::string texto, esperado;
  };
  const std::vector<Caso> casos = {
      {"", ""},
      {"C:\\Users\\O'Brien\\it's.exe", "C:\\Users\\O''Brien\\it''s.exe"},
      {"'", "''"},
      {"\xE2\x80\x98x\xE2\x80\x99", "\xE2\x80\x98\xE2\x80\x98x\xE2\x80\x99\xE2\x80\x99"},
      {"\xE2\x80\x9A\xE2\x80\x9B", "\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B"},
      // Other characters of the same block (” and —) are not quotes for a single-quoted string.
      {"\xE2\x80\x9D\xE2\x80\x94", "\xE2\x80\x9D\xE2\x80\x94"},
      {"João $env:X `n \"a\" ; Remove-Item", "João $env:X `n \"a\" ; Remove-Item"},
  };
  for (const Caso& c : casos) EXPECT_EQ(platform::psQuote(c.texto), c.esperado) << c.texto;
}

TEST(MontarScript, EveryValueStaysOneLiteralWhateverItHolds) {
  const auto neutro = separar(montarScript(entregaCom("")));
  ASSERT_TRUE(neutro.has_value());
  ASSERT_GT(neutro->literais.size(), 7u);
  const std::vector<std::string> hostis = {
      "O'Brien",
      "'; Remove-Item -Recurse -Force C:\\ ; '",
      "\xE2\x80\x99; Remove-Item C:\\x; \xE2\x80\x98",
      "'' ''' \xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B",
      "$(Remove-Item C:\\x) $env:USERNAME",
      "`$x `n \"duplas\" # nada",
      "Ação Informática\\João\\Program Files",
      "'",
  };
  for (const std::string& h : hostis) {
    SCOPED_TRACE(h);
    const Entrega e = entregaCom(h);
    const auto partes = separar(montarScript(e));
    ASSERT_TRUE(partes.has_value()) << "a literal was left open";
    EXPECT_EQ(partes->codigo, neutro->codigo);
    ASSERT_EQ(partes->literais.size(), neutro->literais.size());
    // The values come first, in the order the steps name them.
    const std::vector<std::string> valores = {
        "Continue", platform::toUtf8(e.logTemporario), platform::toUtf8(e.logCompartilhado),
        e.versao,   platform::toUtf8(e.instalador),    platform::toUtf8(e.exeDestino),
        e.processo, platform::toUtf8(e.setupLog)};
    EXPECT_EQ(std::vector(partes->literais.begin(), partes->literais.begin() + 8), valores);
    EXPECT_EQ(std::vector(partes->literais.begin() + 8, partes->literais.end()),
              std::vector(neutro->literais.begin() + 8, neutro->literais.end()));
  }
}

TEST(DefaultInstallDir, ProgramFilesOrTheSystemDefault) {
  struct Caso {
    std::optional<std::string> programFiles;
    fs::path esperado;
  };
  const fs::path padrao =
      platform::fromUtf8(platform::kWindows ? "C:\\Program Files\\Velmarin Backup" : "/opt/velmarin-backup");
  const std::vector<Caso> casos = {
      {std::nullopt, padrao},
      {"", padrao},
      {"D:\\Programas Ação", platform::fromUtf8("D:\\Programas Ação") / "Velmarin Backup"},
  };
  for (const Caso& c : casos) {
    const testkit::ScopedEnv env("ProgramFiles", c.programFiles);
    EXPECT_EQ(defaultInstallDir(), c.esperado) << c.programFiles.value_or("(sem)");
  }
}

}  // namespace
}  // namespace velmarin::updater::detail
