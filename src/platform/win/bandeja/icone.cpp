// Icon files loaded at the small-icon size of the notification area; Windows picks the
// image of the file that fits it best.

#include "platform/bandeja.h"
#include "platform/win/win32.h"

namespace velmarin::platform {

base::Result<Icone> CarregarIcone(const std::filesystem::path& arquivo) {
  int lado = GetSystemMetrics(SM_CXSMICON);
  if (lado == 0) lado = 16;
  HANDLE h = LoadImageW(nullptr, arquivo.c_str(), IMAGE_ICON, lado, lado, LR_LOADFROMFILE);
  if (h == nullptr) return base::fail(win::lastError("carregar ícone " + win::narrow(arquivo.wstring())));
  return Icone{.handle = h, .arquivo = arquivo};
}

}  // namespace velmarin::platform
