/*
 * Turns the outcome of a status request into the icon's next change. lerStatus reduces it to a key
 * and a tooltip, built through joinTip, which keeps the length limit; decidir compares that
 * reading with the remembered Mostrado, updates it and tells which picture and balloon follow. No
 * state is kept here between calls and nothing is locked, so the caller owns Mostrado and must
 * serialise access to it.
 */
#include "tray/estado.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/text.h"

namespace velmarin::tray {
namespace {

constexpr std::string_view kConectado = "conectado";
constexpr std::string_view kIndisponivel = "serviço indisponível";
constexpr std::string_view kOcioso = "Nenhuma rotina em execução";
constexpr std::string_view kSufixoErro = " — erro no backup";
constexpr std::string_view kSufixoExecutando = " — executando rotina";
constexpr std::string_view kReticencias = "…";
constexpr std::string_view kTextoConcluido = "A rotina terminou. O arquivo foi para a nuvem.";

// UTF-8 continuation bytes have the form 10xxxxxx; counting the other bytes counts code points, so
// "ç" (C3 A7) counts once.
bool continuacao(unsigned char byte) { return (byte & 0xC0) == 0x80; }

std::size_t codePoints(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += continuacao(c) ? 0 : 1;
  return n;
}

// The first `n` code points of the text.
std::string_view primeiros(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t contados = 0; pos < text.size(); ++pos) {
    // Stops at the first byte of code point n + 1, so no character is split: "ação" with n = 2
    // stops at byte 3 and gives "aç".
    if (!continuacao(static_cast<unsigned char>(text[pos])) && contados++ == n) break;
  }
  return text.substr(0, pos);
}

// The three texts of a status answer; nothing when the body is not an object whose three
// members are texts (or absent, or null).
struct Resposta {
  std::string status, backup, mensagem;
};

std::optional<Resposta> decodificar(const std::string& body) {
  nlohmann::json doc;
  std::istringstream in(body);
  try {
    in >> doc;  // the first JSON value; whatever follows it is not read
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  Resposta r;
  for (auto [chave, destino] :
       {std::pair{"status", &r.status}, std::pair{"backup", &r.backup}, std::pair{"backupMessage", &r.mensagem}}) {
    auto it = doc.find(chave);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *destino = it->get<std::string>();
  }
  return r;
}

}  // namespace

std::string tipBase(std::int64_t build) {
  if (build > 0) return "Velmarin Backup · build " + std::to_string(build);
  return "Velmarin Backup";
}

std::string joinTip(const std::vector<std::string>& pieces) {
  std::string result;
  for (const std::string& piece : pieces) {
    std::string parte(base::trim(piece));
    if (parte.empty()) continue;
    if (!result.empty()) parte.insert(0, "\n");
    const std::size_t usados = codePoints(result);
    const std::size_t espaco = kMaxTip > usados ? kMaxTip - usados : 0;
    // A later piece begins with its line end, so a room of 1 could show none of its text. With 120
    // code points used the room is 7: the line end, five characters and the "…".
    if (espaco <= 1) break;
    if (codePoints(parte) > espaco) {
      parte = std::string(primeiros(parte, espaco - 1)) + std::string(kReticencias);
    }
    result += parte;
  }
  return result;
}

std::string runningTip(std::int64_t build, std::string_view mensagem) {
  const std::size_t quebra = mensagem.find('\n');
  const std::string_view antes = mensagem.substr(0, quebra);
  // Without a line end `quebra` is npos, and npos + 1 wraps to 0: the whole message would appear a
  // second time.
  const std::string_view depois = quebra == std::string_view::npos ? std::string_view() : mensagem.substr(quebra + 1);
  return joinTip({tipBase(build) + std::string(kSufixoExecutando), std::string(antes), std::string(depois)});
}

Leitura lerStatus(const base::Result<base::HttpResponse>& resposta, std::int64_t build) {
  const Leitura indisponivel{std::string(kError), joinTip({tipBase(build), std::string(kIndisponivel)})};
  if (!resposta) return indisponivel;
  const std::optional<Resposta> r = decodificar(resposta->body);
  if (!r || r->status != kConectado) return indisponivel;
  if (r->backup == kError) {
    return {std::string(kError), joinTip({tipBase(build) + std::string(kSufixoErro), r->mensagem})};
  }
  if (r->backup == kRunning) return {std::string(kRunning), runningTip(build, r->mensagem)};
  // Any other backup value, an absent one included, reads as idle.
  return {std::string(kIdle), joinTip({tipBase(build), std::string(kOcioso)})};
}

std::optional<Aviso> avisoDe(std::string_view antes, std::string_view depois, const std::string& dica) {
  if (antes == depois) return std::nullopt;
  if (depois == kRunning) return Aviso{"Backup em andamento", dica, Simbolo::Info};
  if (depois == kError) return Aviso{"Backup não concluído", dica, Simbolo::Erro};
  // Only a run that ends in idle is announced as finished; going from error to idle stays silent.
  if (depois == kIdle && antes == kRunning) {
    return Aviso{"Backup concluído", std::string(kTextoConcluido), Simbolo::Info};
  }
  return std::nullopt;
}

Mudanca decidir(Mostrado& mostrado, const Leitura& nova, bool animado) {
  Mudanca m{.dica = nova.dica};
  const bool mudou = nova.chave != mostrado.chave;
  if (mudou && !(nova.chave == kRunning && animado)) m.figura = nova.chave;
  // The old key is needed here, so `mostrado` is overwritten only afterwards. If the first reading
  // is "running", the key differs from the initial "idle" but no balloon is made.
  if (mudou && mostrado.visto) m.aviso = avisoDe(mostrado.chave, nova.chave, nova.dica);
  mostrado.chave = nova.chave;
  mostrado.visto = true;
  return m;
}

}  // namespace velmarin::tray
