#pragma once

// Checks a downloaded installer against the minisign signature its release carries,
// under the public key built into the program, before anything runs it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmarin::updater {

// The minisign public key that signs releases (a build setting).
extern const std::string_view chavePublica;

// Accepts `arquivo` only when `assinatura` (the whole minisign signature file) was made
// over it by the key `chave` (a minisign public key file), in either of minisign's modes
// (legacy "Ed" over the file, "ED" over its BLAKE2b-512 digest), and its trusted comment,
// itself checked under the same key, names the release as the word "versao=<versao>".
[[nodiscard]] base::Result<> VerificarArquivo(const std::filesystem::path& arquivo, std::string_view assinatura,
                                              std::string_view chave, std::string_view versao);

namespace detail {

// The first line of a minisign text that is neither blank nor a comment, trimmed.
[[nodiscard]] base::Result<std::string> linhaBase64(std::string_view texto);

struct Chave {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> chave{};
};
[[nodiscard]] base::Result<Chave> decodificarChave(std::string_view texto);

struct Assinatura {
  std::array<std::uint8_t, 2> algoritmo{};
  std::array<std::uint8_t, 8> idChave{};
  std::array<std::uint8_t, 64> assinatura{};
  std::string comentarioConfiavel;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> assinaturaGlobal{};
};
[[nodiscard]] base::Result<Assinatura> decodificarAssinatura(std::string_view texto);

}  // namespace detail
}  // namespace velmarin::updater
