#pragma once

// Our archives read by readers independent of ours: Info-ZIP's unzip, 7-Zip,
// libarchive's bsdtar and Python's zipfile (through conferir_zip.py beside
// this file; link velmarin_leitores_zip).

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "job/shell.h"

namespace velmarin::testzip {

// An entry an archive must hold, in order, and the file with its bytes.
struct Esperada {
  std::string nome;
  std::filesystem::path fonte;
  // False: the readers list the entry but do not read its data (for entries
  // whose data other cases read already and that would take long to read again).
  bool ler = true;
};

// A path quoted for the shell.
inline std::string aspas(const std::filesystem::path& p) {
  std::string out = "'";
  for (const char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline job::testshell::saida python(const std::string& args) {
  return job::testshell::executar("python3 " + aspas(VELMARIN_CONFERIR_ZIP) + " " + args);
}

// Every reader must accept the archive; Python and bsdtar must list exactly the
// expected names in order, and Python must find each entry's bytes equal to its
// source file. `manifesto` is a scratch file outside the archive's folder.
inline void conferirComLeitores(const std::filesystem::path& arquivo, const std::vector<Esperada>& esperadas,
                                const std::filesystem::path& manifesto) {
  using job::testshell::executar;
  // The entries to read, when not all of them are.
  std::string apenas;
  {
    std::ofstream m(manifesto, std::ios::trunc);
    for (const auto& e : esperadas) m << e.nome << '\t' << (e.ler ? e.fonte.string() : "") << '\n';
    if (std::ranges::any_of(esperadas, [](const Esperada& e) { return !e.ler; })) {
      for (const auto& e : esperadas) {
        if (e.ler) apenas += " " + aspas(e.nome);
      }
    }
  }
  const auto unzip = executar("unzip -tqq " + aspas(arquivo) + apenas);
  if (esperadas.empty()) {
    // Info-ZIP answers 1 for an archive without entries, and says why.
    EXPECT_THAT(unzip.texto, ::testing::HasSubstr("zipfile is empty")) << "unzip -t";
  } else {
    EXPECT_EQ(unzip.status, 0) << "unzip -t: " << unzip.texto;
  }

  const auto seteZip = executar("7z t -bd " + aspas(arquivo) + apenas);
  EXPECT_EQ(seteZip.status, 0) << "7z t: " << seteZip.texto;
  EXPECT_THAT(seteZip.texto, ::testing::HasSubstr("Everything is Ok")) << "7z t";

  const auto bsdtar = executar("bsdtar -tf " + aspas(arquivo));
  EXPECT_EQ(bsdtar.status, 0) << "bsdtar -tf: " << bsdtar.texto.substr(0, 2000);
  std::string nomes;
  for (const auto& e : esperadas) nomes += e.nome + "\n";
  EXPECT_TRUE(bsdtar.texto == nomes) << "bsdtar -tf lists other names; first: " << bsdtar.texto.substr(0, 300);

  const auto py = python("conferir " + aspas(arquivo) + " " + aspas(manifesto));
  EXPECT_EQ(py.status, 0) << "python zipfile: " << py.texto;
}

}  // namespace velmarin::testzip
