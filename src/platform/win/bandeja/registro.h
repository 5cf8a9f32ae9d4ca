#pragma once

// The icon's shell record and the filling of its texts, kept apart from the window so the
// limits of each field can be checked on their own.

#include <windows.h>

#include <string_view>

#include "base/error.h"
#include "platform/bandeja.h"

namespace velmarin::platform::win {

// The shell's NOTIFYICONDATAW as a 64-bit process passes it, balloon icon included.
struct notifyIconData {
  DWORD Size;
  HWND Wnd;
  UINT ID;
  UINT Flags;
  UINT CallbackMessage;
  HICON Icon;
  WCHAR Tip[128];
  DWORD State;
  DWORD StateMask;
  WCHAR Info[256];
  UINT Version;  // the union with the time-out; 0: the oldest callback convention
  WCHAR InfoTitle[64];
  DWORD InfoFlags;
  GUID GuidItem;
  HICON BalloonIcon;
};
static_assert(sizeof(void*) != 8 || sizeof(notifyIconData) == 976);

// The tooltip: a text holding a zero character leaves it as it was; otherwise the field
// is cleared and the text copied, never past the field's last unit, which stays zero.
void setTip(notifyIconData& nid, std::string_view texto);
// The balloon's title (at most 62 units shown), text (at most 254) and symbol.
void setInfo(notifyIconData& nid, const Balao& balao);
// Shell_NotifyIconW with the record, its size set first.
[[nodiscard]] base::Result<> shellNotify(DWORD mensagem, notifyIconData& nid);

}  // namespace velmarin::platform::win
