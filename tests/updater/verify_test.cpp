/*
 * Exercises `VerificarArquivo` with signatures made by the real minisign command, intact or
 * altered in one place, and compares the exact error text. Two key pairs are made once for the
 * suite, one as the accepted key and one as a stranger, while the signed file is written anew for
 * each test. Altered signatures follow one path: split the text into lines, decode the payload
 * line, change its bytes, encode it again and join the lines. Signing reads the file on disk, so a
 * case must sign before it changes or removes that file.
 */
#include "updater/verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "updater/cripto.h"
#include "updater/minisign.h"

namespace velmarin::updater {
namespace {

using testkit::Chaves;

namespace fs = std::filesystem;

// The version passed to each check. The accepted signatures carry it in their trusted comment as
// the word `versao=1.0.28`.
constexpr std::string_view kVersao = "1.0.28";
// The space after \x03 ends the hex escape; without it the f of "fim" would be read as one more
// hex digit.
const std::string kInstalador = "MZ instalador de teste\n\x01\x02\x03 fim";

// Takes three bytes at a time as one 24-bit number and emits four 6-bit digits. Bytes missing from
// the last group count as zero and their digits become '='. "MZ" gives v = 0x4D5A00, digits 19, 21
// and 40, hence "TVo=".
std::string base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlfabeto[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += kAlfabeto[(v >> 18) & 63];
    out += kAlfabeto[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlfabeto[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlfabeto[v & 63] : '=';
  }
  return out;
}

// Splits at '\n' and keeps empty lines, so indexes match the lines of the signature text. A final
// newline adds no empty line: "a\n\nb\n" gives "a", "" and "b". A '\r' would stay in its line.
std::vector<std::string> linhasDe(const std::string& texto) {
  std::vector<std::string> out;
  std::size_t inicio = 0;
  for (std::size_t fim; (fim = texto.find('\n', inicio)) != std::string::npos; inicio = fim + 1) {
    out.push_back(texto.substr(inicio, fim - inicio));
  }
  if (inicio < texto.size()) out.push_back(texto.substr(inicio));
  return out;
}

// Ends each line with a newline, the last one too, even if the text that was split had none there.
std::string juntar(const std::vector<std::string>& linhas) {
  std::string out;
  for (const std::string& l : linhas) out += l + "\n";
  return out;
}

// The signature text with its payload line (the second) changed by `mudar`.
std::string mudarPayload(const std::string& assinatura, const std::function<void(std::vector<std::uint8_t>&)>& mudar) {
  std::vector<std::string> ls = linhasDe(assinatura);
  auto bytes = detail::base64Padrao(ls.at(1));
  EXPECT_TRUE(bytes.has_value());
  // The callback may change the length as well as the values, since the line is encoded afresh
  // from whatever the vector then holds.
  mudar(*bytes);
  ls[1] = base64(*bytes);
  return juntar(ls);
}

// googletest builds a new fixture object for each test, so `tmp_` and `arquivo_` are fresh each
// time, while the static members are shared. Tests only read the keys.
class VerificarArquivoTest : public ::testing::Test {
 protected:
  // Making a key pair starts a minisign process, so it is done once here and not per test. The
  // folder comes first because both pairs are written into it.
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    nossa_ = new Chaves(*dir_, "nossa");
    outra_ = new Chaves(*dir_, "outra");
  }
  static void TearDownTestSuite() {
    delete outra_;
    delete nossa_;
    delete dir_;
  }

  void SetUp() override {
    arquivo_ = tmp_ / "velmarin_backup-setup.exe";
    testkit::writeFile(arquivo_, kInstalador);
  }

  static testkit::TempDir* dir_;
  static Chaves* nossa_;
  static Chaves* outra_;
  testkit::TempDir tmp_;
  fs::path arquivo_;
};
testkit::TempDir* VerificarArquivoTest::dir_ = nullptr;
Chaves* VerificarArquivoTest::nossa_ = nullptr;
Chaves* VerificarArquivoTest::outra_ = nullptr;

TEST_F(VerificarArquivoTest, SignaturesByMinisignAcceptedOrRefused) {
  const std::string comentario = "timestamp:1765830000 file:velmarin_backup-setup.exe versao=1.0.28";
  // The signature is a function, not a text, so that signing happens inside the loop, after the
  // file has been put back. `depois` defaults to an empty lambda because calling a std::function
  // that holds nothing throws.
  struct Caso {
    std::string nome;
    std::function<std::string()> assinatura;
    std::string erro;                      // empty: accepted
    std::function<void()> depois = [] {};  // run after signing, before the check
  };
  // The lambdas in the table capture these locals by reference, so they are declared before it and
  // outlive it.
  const fs::path arquivo = arquivo_;
  const Chaves& nossa = *nossa_;
  const Chaves& outra = *outra_;
  // Payload bytes 0 and 1 name the algorithm, "Ed" for legacy and "ED" for pre-hashed, and the key
  // id starts at byte 2. Relabelling 'd' as 'D' leaves the signature bytes and the trusted comment
  // intact, so that case gets past the comment check and fails on the file.
  const std::vector<Caso> casos = {
      {"legado", [&] { return nossa.assinar(arquivo, comentario, true); }, ""},
      {"pre-hash", [&] { return nossa.assinar(arquivo, comentario, false); }, ""},
      {"versao entre outras palavras",
       [&] { return nossa.assinar(arquivo, "canal=estavel versao=1.0.28 build=28", false); }, ""},
      {"arquivo alterado (legado)", [&] { return nossa.assinar(arquivo, comentario, true); },
       "assinatura não confere com o arquivo", [&] { testkit::writeFile(arquivo, kInstalador + "!"); }},
      {"arquivo alterado (pre-hash)", [&] { return nossa.assinar(arquivo, comentario, false); },
       "assinatura não confere com o arquivo", [&] { testkit::writeFile(arquivo, "NZ" + kInstalador.substr(2)); }},
      {"legado rotulado como pre-hash",
       [&] { return mudarPayload(nossa.assinar(arquivo, comentario, true), [](auto& b) { b[1] = 'D'; }); },
       "assinatura não confere com o arquivo"},
      {"algoritmo desconhecido",
       [&] { return mudarPayload(nossa.assinar(arquivo, comentario, false), [](auto& b) { b[1] = 'X'; }); },
       "algoritmo de assinatura não aceito"},
      {"outra chave", [&] { return outra.assinar(arquivo, comentario, false); }, "assinatura de outra chave"},
      {"outra chave com o id da nossa",
       [&] {
         // With our id copied in, the id check passes and only the cryptography can tell the keys
         // apart. Neither signature matches our key, so the expected text also pins the order: the
         // trusted comment is checked before the file.
         const auto id = detail::decodificarChave(nossa.publica())->id;
         return mudarPayload(outra.assinar(arquivo, comentario, false),
                             [&](auto& b) { std::copy(id.begin(), id.end(), b.begin() + 2); });
       },
       "comentário confiável não confere com a assinatura"},
      {"comentario confiavel adulterado",
       [&] {
         // The edited comment names the right version, so the version check alone would accept it.
         // The signature over the comment, left as made for 1.0.27, is what must refuse it.
         std::vector<std::string> ls = linhasDe(nossa.assinar(arquivo, "versao=1.0.27", false));
         ls.at(2) = "trusted comment: versao=1.0.28";
         return juntar(ls);
       },
       "comentário confiável não confere com a assinatura"},
      {"outra versao", [&] { return nossa.assinar(arquivo, "versao=1.0.27", false); },
       "assinatura não é da versão 1.0.28"},
      {"versao que so comeca igual", [&] { return nossa.assinar(arquivo, "versao=1.0.280", false); },
       "assinatura não é da versão 1.0.28"},
      {"sem versao", [&] { return nossa.assinar(arquivo, "timestamp:1 file:x 1.0.28", false); },
       "assinatura não é da versão 1.0.28"},
      {"sem comentario confiavel",
       [&] {
         // Keeps the untrusted comment and the payload, and drops the trusted comment with its
         // signature.
         std::vector<std::string> ls = linhasDe(nossa.assinar(arquivo, comentario, false));
         ls.resize(2);
         return juntar(ls);
       },
       "assinatura sem comentário confiável"},
      {"base64 malformado",
       [&] {
         // '*' is outside the base64 alphabet. Replacing a character keeps the line's length, so
         // the refusal comes from the character itself.
         std::vector<std::string> ls = linhasDe(nossa.assinar(arquivo, comentario, false));
         ls.at(1)[5] = '*';
         return juntar(ls);
       },
       "assinatura inválida: base64 malformado"},
      {"73 bytes",
       [&] { return mudarPayload(nossa.assinar(arquivo, comentario, false), [](auto& b) { b.pop_back(); }); },
       "assinatura com tamanho 73 (esperado 74)"},
      {"75 bytes",
       [&] { return mudarPayload(nossa.assinar(arquivo, comentario, false), [](auto& b) { b.push_back(0); }); },
       "assinatura com tamanho 75 (esperado 74)"},
      {"so comentarios", [] { return std::string("untrusted comment: x\n\ntrusted comment: y\n  \n"); },
       "linha base64 não encontrada"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // An earlier case's `depois` may have altered the file, so each case starts from the original
    // content.
    testkit::writeFile(arquivo_, kInstalador);
    // Sign first, then run `depois`: the other way round, the signature would cover the altered
    // file and match it.
    const std::string assinatura = c.assinatura();
    c.depois();
    const auto r = VerificarArquivo(arquivo_, assinatura, nossa_->publica(), kVersao);
    if (c.erro.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      // Stops the test if a bad signature was accepted, because the next line needs an error to
      // read.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.erro);
    }
  }
}

TEST_F(VerificarArquivoTest, PublicKeyTextForms) {
  const std::string assinatura = nossa_->assinar(arquivo_, "versao=1.0.28", false);
  const std::string lf = nossa_->publica();
  std::string crlf;
  // Rewrites the key text with Windows line endings, which must be accepted just like minisign's
  // own.
  for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  // The base64 line alone, without the comment line above it.
  const std::string soLinha = linhasDe(lf).at(1);

  for (const std::string& chave : {lf, crlf, soLinha}) {
    EXPECT_TRUE(VerificarArquivo(arquivo_, assinatura, chave, kVersao).has_value()) << chave;
  }

  struct Caso {
    std::string chave, erro;
  };
  // "AAAA" is valid base64 for three bytes, so it passes decoding and fails on the length, 3
  // against 42. The accented text with spaces fails earlier, in decoding.
  const std::vector<Caso> ruins = {
      {"", "linha base64 não encontrada"},  // the build setting left empty
      {"untrusted comment: x\r\nAAAA\r\n", "chave pública com tamanho 3 (esperado 42)"},
      {"untrusted comment: x\nnão é base64\n", "chave pública inválida: base64 malformado"},
  };
  for (const Caso& c : ruins) {
    const auto r = VerificarArquivo(arquivo_, assinatura, c.chave, kVersao);
    ASSERT_FALSE(r.has_value()) << c.chave;
    EXPECT_EQ(r.error().text(), c.erro);
  }
}

TEST_F(VerificarArquivoTest, MissingFileIsAnError) {
  const std::string assinatura = nossa_->assinar(arquivo_, "versao=1.0.28", true);
  // Removed only after signing, since minisign has to read the file.
  fs::remove(arquivo_);
  const auto r = VerificarArquivo(arquivo_, assinatura, nossa_->publica(), kVersao);
  ASSERT_FALSE(r.has_value());
  // Asks only that the message name the file, leaving the rest of the wording free.
  EXPECT_NE(r.error().text().find("velmarin_backup-setup.exe"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace velmarin::updater
