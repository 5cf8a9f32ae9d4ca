#pragma once

// An archive read back by readers other than the writer's own: Info-ZIP, 7-Zip, bsdtar and
// Python's zipfile on Linux (zip/leitores.h); under Windows, where those are Linux programs,
// the tests' own reader (lido.h).

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lido.h"
#include "platform/system.h"
#include "shell.h"
#include "zip/leitores.h"

namespace velmarin::job::testleitura {

// Every entry's CRC and Deflate stream check out.
inline void esperarIntegro(const std::filesystem::path& arquivo) {
  if constexpr (platform::kWindows) return testlido::esperarIntegro(arquivo);
  const auto r = testshell::executar("unzip -t " + testzip::aspas(arquivo));
  EXPECT_EQ(r.status, 0) << r.texto;
}

// The entries, in order: name, UTF-8 flag, method and content.
inline std::vector<nlohmann::json> listar(const std::filesystem::path& arquivo) {
  if constexpr (platform::kWindows) return testlido::listar(arquivo);
  const auto r = testzip::python("listar " + testzip::aspas(arquivo));
  EXPECT_EQ(r.status, 0) << r.texto;
  std::vector<nlohmann::json> out;
  std::istringstream linhas(r.texto);
  for (std::string l; std::getline(linhas, l);) {
    if (!l.empty()) out.push_back(nlohmann::json::parse(l));
  }
  return out;
}

// The archive holds exactly the expected entries, in order, with their sources' bytes.
// `manifesto` is a scratch file outside the archive's folder.
inline void conferir(const std::filesystem::path& arquivo, const std::vector<testzip::Esperada>& esperadas,
                     const std::filesystem::path& manifesto) {
  if constexpr (platform::kWindows) return testlido::conferir(arquivo, esperadas);
  testzip::conferirComLeitores(arquivo, esperadas, manifesto);
}

// The names of listed entries, in order.
inline std::vector<std::string> nomes(const std::vector<nlohmann::json>& entradas) {
  std::vector<std::string> out;
  for (const auto& e : entradas) out.push_back(e["nome"]);
  return out;
}

}  // namespace velmarin::job::testleitura
