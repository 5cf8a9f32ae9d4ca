#pragma once

// Archives written in memory by the writer, from members made up by the tests, for the
// writer's tests on both systems and the readers' test on Linux.

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "zip/zip.h"

namespace velmarin::zip::teste {

inline constexpr std::size_t kBlocoTeste = 64 * 1024;

// An archive in memory, written by the writer and read back by its reader.
class memoria final : public Saida {
 public:
  base::Result<> escrever(std::span<const std::byte> dados) override {
    std::lock_guard lock(mu_);
    dados_.append(reinterpret_cast<const char*>(dados.data()), dados.size());
    return {};
  }
  base::Result<> descarregar() override {
    std::lock_guard lock(mu_);
    if (aoDescarregar) aoDescarregar(dados_);
    return {};
  }
  std::string dados() const {
    std::lock_guard lock(mu_);
    return dados_;
  }

  // Reads the archive from its start.
  class releitura final : public Leitor {
   public:
    explicit releitura(memoria& m) : m_(m) {}
    base::Result<std::size_t> ler(std::span<std::byte> buf) override {
      std::lock_guard lock(m_.mu_);
      const std::size_t n = std::min(buf.size(), m_.dados_.size() - pos_);
      std::memcpy(buf.data(), m_.dados_.data() + pos_, n);
      pos_ += n;
      return n;
    }

   private:
    memoria& m_;
    std::size_t pos_ = 0;
  };

  // Called under the archive's lock each time written bytes are handed over.
  std::function<void(std::string&)> aoDescarregar;

 private:
  mutable std::mutex mu_;
  std::string dados_;
};

// A member's bytes given a few thousand at a time, as a file may; `extra`
// bytes past its declared size when it "grows", fewer when `falta` is set.
class fonte final : public Leitor {
 public:
  explicit fonte(std::string_view dados) : dados_(dados) {}
  base::Result<std::size_t> ler(std::span<std::byte> buf) override {
    const std::size_t n = std::min({buf.size(), dados_.size() - pos_, std::size_t{7000}});
    std::memcpy(buf.data(), dados_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view dados_;
  std::size_t pos_ = 0;
};

// Text that compresses like logs do, the same on every run.
inline std::string texto(std::size_t n, std::uint64_t semente = 1) {
  static const char* palavras[] = {"backup ", "empresa ", "nota ", "fiscal ", "2026-10-15 ", "ok\n", "valor ", "R$ "};
  std::string s;
  std::uint64_t x = semente;
  while (s.size() < n) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s += palavras[x % std::size(palavras)];
    s += std::to_string(x % 1000);
  }
  s.resize(n);
  return s;
}

inline std::string aleatorio(std::size_t n) {
  std::string s(n, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& c : s) x ^= x << 13, x ^= x >> 7, x ^= x << 17, c = static_cast<char>(x >> 56);
  return s;
}

struct membro {
  std::string nome;
  std::string dados;
};

struct resultado {
  std::string arquivo;
  base::Result<> fim;
  std::vector<std::string> gravados;
};

inline resultado escrever(const std::vector<membro>& membros, Opcoes opcoes, memoria& m) {
  memoria::releitura releitura(m);
  resultado r{.arquivo = {}, .fim = {}, .gravados = {}};
  {
    Escritor z(m, releitura, opcoes, [&](const Membro& g) { r.gravados.push_back(g.nome); });
    for (const auto& mb : membros) {
      fonte f(mb.dados);
      auto a = z.adicionar({.nome = mb.nome, .tamanho = mb.dados.size(), .mtime = 1'700'000'000, .modo = 0100640}, f);
      if (!a) {
        r.fim = a;
        break;
      }
    }
    if (r.fim) r.fim = z.fechar();
  }
  r.arquivo = m.dados();
  return r;
}

inline resultado escrever(const std::vector<membro>& membros, Opcoes opcoes = {.bloco = kBlocoTeste}) {
  memoria m;
  return escrever(membros, opcoes, m);
}

// Members whose sizes fall on and around the piece boundaries.
inline std::vector<membro> membrosDeBorda() {
  std::vector<membro> v;
  for (const std::size_t n :
       {std::size_t{0}, std::size_t{1}, kBlocoTeste - 1, kBlocoTeste, kBlocoTeste + 1, 3 * kBlocoTeste + 5}) {
    v.push_back({"texto-" + std::to_string(n) + ".txt", texto(n, n + 1)});
  }
  v.push_back({"ruido.bin", aleatorio(2 * kBlocoTeste + 17)});
  v.push_back({"Relatório Anual/ação 1.txt", texto(1000)});
  return v;
}

}  // namespace velmarin::zip::teste
