#include "platform/win/bandeja/registro.h"

#include <shellapi.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include "platform/win/win32.h"

namespace velmarin::platform::win {
namespace {

// The text as UTF-16 with its terminator; nothing when it holds a zero character.
std::optional<std::wstring> utf16(std::string_view texto) {
  if (texto.find('\0') != std::string_view::npos) return std::nullopt;
  std::wstring w = widen(texto);
  w.push_back(L'\0');
  return w;
}

// Clears the field and copies the text, cut to `limite` units of which the last is the
// terminator.
template <std::size_t N>
void copyUTF16(WCHAR (&destino)[N], std::string_view texto, std::size_t limite) {
  std::fill(std::begin(destino), std::end(destino), L'\0');
  std::optional<std::wstring> w = utf16(texto);
  if (!w) return;
  if (w->size() > limite) {
    w->resize(limite);
    w->back() = L'\0';
  }
  std::copy_n(w->begin(), std::min(w->size(), N), destino);
}

}  // namespace

void setTip(notifyIconData& nid, std::string_view texto) {
  if (!utf16(texto)) return;
  copyUTF16(nid.Tip, texto, std::size(nid.Tip));
}

void setInfo(notifyIconData& nid, const Balao& balao) {
  copyUTF16(nid.InfoTitle, balao.titulo, 63);
  copyUTF16(nid.Info, balao.texto, 255);
  nid.InfoFlags = balao.simbolo == SimboloBalao::Erro ? NIIF_ERROR : NIIF_INFO;
}

base::Result<> shellNotify(DWORD mensagem, notifyIconData& nid) {
  nid.Size = sizeof(notifyIconData);
  if (!Shell_NotifyIconW(mensagem, reinterpret_cast<NOTIFYICONDATAW*>(&nid))) {
    return base::fail(lastError("Shell_NotifyIconW"));
  }
  return {};
}

}  // namespace velmarin::platform::win
