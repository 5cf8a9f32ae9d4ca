/*
 * Asks the update portal for this system's release and keeps it only when it is newer than the
 * running version. Check sends one request whose path ends in the normalised running version,
 * decodificar turns the JSON reply into a Release, and MaisNova has the last word. An empty
 * optional means there is nothing to install, while transport, status and decoding problems come
 * back as errors.
 */
#include "updater/client.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cloud/client.h"
#include "platform/env.h"
#include "platform/system.h"
#include "updater/version.h"

namespace velmarin::updater {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kRespostaMaxima = std::size_t{1} << 20;
constexpr auto kLimiteTroca = std::chrono::seconds(45);
// The portal keeps one release line per system.
constexpr std::string_view kSistema = platform::kWindows ? "/windows/x86_64/" : "/linux/x86_64/";

// The member `nome` of `j` into `destino` when present and not null; an error names a
// member of the wrong type.
template <typename T>
base::Result<> membro(const Json& j, const char* nome, T& destino) {
  const auto it = j.find(nome);
  if (it == j.end() || it->is_null()) return {};
  try {
    destino = it->get<T>();
  } catch (const Json::exception&) {
    return base::fail(std::string("release: \"") + nome + "\" com tipo errado");
  }
  return {};
}

// Overload resolution prefers this more specialised template for optionals. It decodes into a
// plain value first, so an absent or null member leaves `destino` as it was instead of holding a
// zero.
template <typename T>
base::Result<> membro(const Json& j, const char* nome, std::optional<T>& destino) {
  T valor{};
  if (!j.contains(nome) || j[nome].is_null()) return {};
  VB_TRY(membro(j, nome, valor));
  destino = valor;
  return {};
}

base::Result<Release> decodificar(const std::string& corpo) {
  // With exceptions turned off, a syntax error yields a discarded value, so that must be tested
  // before the members are read.
  const Json j = Json::parse(corpo, nullptr, false);
  if (j.is_discarded()) return base::fail("release: JSON inválido");
  if (!j.is_object()) return base::fail("release: não é um objeto JSON");
  // Absent members keep their defaults here; Check decides which ones are required.
  Release r;
  VB_TRY(membro(j, "version", r.version));
  VB_TRY(membro(j, "version_code", r.versionCode));
  VB_TRY(membro(j, "notes", r.notes));
  VB_TRY(membro(j, "pub_date", r.pubDate));
  VB_TRY(membro(j, "url", r.url));
  VB_TRY(membro(j, "validates_by_code", r.validatesByCode));
  VB_TRY(membro(j, "signature", r.signature));
  return r;
}

}  // namespace

bool MaisNova(const Release& release, std::string_view atual) { return Comparar(release.version, atual) > 0; }

std::string UpdaterURL() {
  if (auto env = platform::GetEnv("VELMARIN_UPDATER_URL"); env && !env->empty()) return *env;
  return VELMARIN_UPDATER_URL_DEFAULT;
}

Client NewClient(std::string_view baseURL) {
  return Client(std::string(baseURL), base::HttpClient(base::HttpClient::Options{.timeout = kLimiteTroca}));
}

base::Result<std::optional<Release>> Client::Check(const base::Context& ctx, std::string_view atual) const {
  std::string_view base = base_;
  // kSistema starts with a slash, so one left at the end of the base would be doubled.
  if (base.ends_with('/')) base.remove_suffix(1);
  base::HttpRequest req;
  req.url = std::string(base) + std::string(kSistema) + cloud::escapeSegment(Normalizar(atual));
  req.headers = {{"Accept", "application/json"}};
  req.maxBody = kRespostaMaxima;
  VB_TRY_ASSIGN(const base::HttpResponse res, http_.send(ctx, req));
  if (res.status == 204) return std::optional<Release>();
  if (res.status != 200) return base::fail("portal respondeu HTTP " + std::to_string(res.status));
  VB_TRY_ASSIGN(Release r, decodificar(res.body));
  if (base::trim(r.url).empty() || base::trim(r.version).empty()) {
    return base::fail("resposta de atualização incompleta");
  }
  // A reply naming the running version or an older one counts as no update, which rules out a
  // downgrade.
  if (!MaisNova(r, atual)) return std::optional<Release>();
  return std::optional<Release>(std::move(r));
}

}  // namespace velmarin::updater
