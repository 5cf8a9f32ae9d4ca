// Catalogue entries put in place by tests (files "uploaded earlier", hostile names
// included) and downloads cut short part-way.

#include <fstream>

#include "portal-sim/internal.h"

namespace velmarin::portalsim::detail {

std::string Server::adicionarArquivo(const std::string& token, const std::string& nome, const std::string& conteudo,
                                     std::optional<std::int64_t> tamanho) {
  std::lock_guard lock(mu);
  const EmpresaEstado* e = estado.empresa(token);
  // An unknown token adds nothing and returns an empty id.
  if (e == nullptr) return {};
  ArquivoReg a;
  a.id = estado.novoId("arq-");
  a.token = token;
  a.nome = nome;
  a.caminhoRelativo = nome;
  // The object's key never holds the name, which may be anything.
  a.chaveR2 = "empresas/" + std::to_string(e->idNumero) + "/catalogo/" + a.id;
  // A given size replaces the real one in the record alone, so a listing can state 5000 bytes for
  // an object that holds 10.
  a.tamanhoBytes = tamanho.value_or(static_cast<std::int64_t>(conteudo.size()));
  a.status = "enviado";
  a.enviadoEm = agoraUTC();
  a.objetoRecebido = true;
  // The object is written before the record joins the list, and both happen under the lock, so
  // code that takes mu never finds the entry without its file.
  const std::filesystem::path objeto = opts.storageDir / a.chaveR2;
  std::filesystem::create_directories(objeto.parent_path());
  std::ofstream(objeto, std::ios::binary) << conteudo;
  estado.arquivos.push_back(a);
  return a.id;
}

void Server::injetarCorte(Corte c) {
  std::lock_guard lock(mu);
  // Cuts without uses are dropped here, so tomarCorte can count down from at least 1.
  if (c.times > 0) cortes.push_back(std::move(c));
}

// Spends one use of the first cut, in order of injection, whose pathPart occurs in the raw path.
// With times = 2, two matching downloads are cut and the third finds nothing, unless a later cut
// matches too.
std::optional<std::int64_t> Server::tomarCorte(const std::string& rawPath) {
  std::lock_guard lock(mu);
  for (auto it = cortes.begin(); it != cortes.end(); ++it) {
    if (rawPath.find(it->pathPart) == std::string::npos) continue;
    // Copied first, because erasing the cut invalidates the iterator.
    const std::int64_t bytes = it->bytes;
    if (--it->times <= 0) cortes.erase(it);
    return bytes;
  }
  return std::nullopt;
}

}  // namespace velmarin::portalsim::detail

namespace velmarin::portalsim {

std::string Simulator::addArquivo(const std::string& token, const std::string& nome, const std::string& conteudo,
                                  std::optional<std::int64_t> tamanho) {
  return impl_->adicionarArquivo(token, nome, conteudo, tamanho);
}

void Simulator::injectCorte(std::string pathPart, std::int64_t bytes, int times) {
  impl_->injetarCorte(detail::Corte{.pathPart = std::move(pathPart), .bytes = bytes, .times = times});
}

}  // namespace velmarin::portalsim
