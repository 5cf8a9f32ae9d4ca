// Texts of the routine detail that reach the file system or a tool's command line:
// which characters each system refuses in a path, and which detail keys are checked.

#include "job/detalhe.h"

#include <gtest/gtest.h>

namespace velmarin::job {
namespace {

using namespace std::string_literals;

TEST(ValidarCaminho, WhatEachSystemRefuses) {
  struct Caso {
    std::string caminho;
    Sistema sistema;
    std::string problema;  // empty: accepted
  } casos[] = {
      {"/srv/dados/a.txt", Sistema::Posix, ""},
      {"/dados/relatório «2024»: a?b*c|d.txt", Sistema::Posix, ""},  // legal names there
      {"C:\\Dados\\Empresa", Sistema::Windows, ""},
      {"\\\\servidor\\partilha\\Relatório 2024.xlsx", Sistema::Windows, ""},
      {"c:", Sistema::Windows, ""},
      {"/dados\0/x"s, Sistema::Posix, R"(o caminho "/dados\u0000/x" contém um caractere de controle (U+0000))"},
      {"C:\\Dados\0\\x"s, Sistema::Windows, R"(o caminho "C:\Dados\u0000\x" contém um caractere de controle (U+0000))"},
      {"/dados/\x1b[31m", Sistema::Posix, R"(o caminho "/dados/\u001B[31m" contém um caractere de controle (U+001B))"},
      {"/dados/a\nb", Sistema::Posix, R"(o caminho "/dados/a\u000Ab" contém um caractere de controle (U+000A))"},
      {"/dados/a\x7f", Sistema::Posix, R"(o caminho "/dados/a\u007F" contém um caractere de controle (U+007F))"},
      {"C:\\Dados\\a?b", Sistema::Windows,
       R"(o caminho "C:\Dados\a?b" contém "?", que o Windows não aceita em nomes de arquivo)"},
      {"C:\\a*", Sistema::Windows, R"(o caminho "C:\a*" contém "*", que o Windows não aceita em nomes de arquivo)"},
      {"C:\\a<b", Sistema::Windows, R"(o caminho "C:\a<b" contém "<", que o Windows não aceita em nomes de arquivo)"},
      {"C:\\a>b", Sistema::Windows, R"(o caminho "C:\a>b" contém ">", que o Windows não aceita em nomes de arquivo)"},
      {"C:\\a|b", Sistema::Windows, R"(o caminho "C:\a|b" contém "|", que o Windows não aceita em nomes de arquivo)"},
      {"C:\\a\"b", Sistema::Windows, R"(o caminho "C:\a"b" contém """, que o Windows não aceita em nomes de arquivo)"},
      {"C:\\Dados\\a:b", Sistema::Windows, R"(o caminho "C:\Dados\a:b" contém ":" fora da letra da unidade)"},
      {"1:\\Dados", Sistema::Windows, R"(o caminho "1:\Dados" contém ":" fora da letra da unidade)"},
      {"\\\\?\\C:\\Dados", Sistema::Windows,
       R"(o caminho "\\?\C:\Dados" contém "?", que o Windows não aceita em nomes de arquivo)"},
  };
  for (const auto& c : casos) {
    const std::optional<base::Error> e = validarCaminho(c.caminho, c.sistema);
    EXPECT_EQ(e ? e->text() : "", c.problema) << c.caminho;
  }
}

TEST(LerDetalhe, TextsWithControlCharactersAreRefusedBeforeAnyUse) {
  const std::string prefixo = "configuração da rotina inválida: ";
  struct Caso {
    std::string json, erro;
  } casos[] = {
      {R"({"itens":[{"tipo":"pasta","caminho":"/srv/a"},{"tipo":"pasta","caminho":"/dados\u0000/x"}]})",
       R"(o caminho "/dados\u0000/x" contém um caractere de controle (U+0000))"},
      {R"({"itens":[{"tipo":"arquivo","caminho":"/srv/a\u0007.txt"}]})",
       R"(o caminho "/srv/a\u0007.txt" contém um caractere de controle (U+0007))"},
      {R"({"gbak":"/opt/firebird/bin/gbak\u0000 -x"})",
       R"(o caminho "/opt/firebird/bin/gbak\u0000 -x" contém um caractere de controle (U+0000))"},
      {R"({"pg_dump":"/usr/bin/pg_dump\u001b"})",
       R"(o caminho "/usr/bin/pg_dump\u001B" contém um caractere de controle (U+001B))"},
      {R"({"caminho_banco":"C:\\Dados\u0000\\E.FDB"})",
       R"(o caminho "C:\Dados\u0000\E.FDB" contém um caractere de controle (U+0000))"},
      {R"({"servidor":"db1\u0000.exemplo"})", R"(o valor de "servidor" contém um caractere de controle (U+0000))"},
      {R"({"banco":"vendas\r\nx"})", R"(o valor de "banco" contém um caractere de controle (U+000D))"},
      {R"({"usuario":"ana\u0000"})", R"(o valor de "usuario" contém um caractere de controle (U+0000))"},
  };
  for (const auto& c : casos) {
    auto d = lerDetalhe(c.json);
    ASSERT_FALSE(d) << c.json;
    EXPECT_EQ(d.error().text(), prefixo + c.erro) << c.json;
  }

  // White space around a value is trimmed where it is used, so it is no fault here.
  auto d = lerDetalhe(R"({"servidor":" db1\t","itens":[{"tipo":"pasta","caminho":" /srv/a\r\n"}]})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->itens.at(0).caminho, " /srv/a\r\n");
}

// Names that differ only in case are one name on Windows' file system: capitals outside
// ASCII, the accented ones of Portuguese names first, fold like A to Z on every system.
TEST(Minusculas, FoldsEveryCapitalAndKeepsEverythingElse) {
  struct Caso {
    std::string texto;
    std::string minusculas;
  } casos[] = {
      {"RELATÓRIO.TXT", "relatório.txt"},
      {"AÇÃO ÉÊÍÕÚÜÀÂÑ", "ação éêíõúüàâñ"},
      {"ÀÞ", "àþ"},                // the ends of Latin-1's capitals
      {"× ß ÿ ª º", "× ß ÿ ª º"},  // the sign and the letters without a capital form
      {"já minúsculo 123", "já minúsculo 123"},
      {"ΑΘΗΝΑ МОСКВА", "αθηνα москва"},  // Greek and Cyrillic
      {"\U00010400", "\U00010428"},      // a capital beyond the first plane (Deseret)
      {"A\xff", "a\xff"},                // a byte that is not UTF-8 passes as it was
  };
  for (const auto& c : casos) EXPECT_EQ(minusculas(c.texto), c.minusculas) << c.texto;
}

}  // namespace
}  // namespace velmarin::job
