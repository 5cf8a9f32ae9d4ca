#include "platform/win/command_line.h"

#include "platform/win/win32.h"

namespace velmarin::platform::win {

std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a double quote follows them: then each is doubled and
    // the quote gets one of its own.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote follows these, so they are doubled too.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring QuoteCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line = L"\"" + widen(program) + L"\"";
  for (const std::string& arg : args) line += L" " + QuoteArgument(widen(arg));
  return line;
}

}  // namespace velmarin::platform::win
