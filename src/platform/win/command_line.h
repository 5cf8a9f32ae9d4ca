#pragma once

// A Windows command line is one string that each program splits into arguments itself; the
// rules of CommandLineToArgvW (shared by the C runtime) are the ones to write for.

#include <string>
#include <vector>

namespace velmarin::platform::win {

// One argument, quoted only when it must be: empty, or holding a blank, tab, line break or
// double quote. Backslashes are doubled only where they come before a double quote.
[[nodiscard]] std::wstring QuoteArgument(const std::wstring& arg);

// The program path in double quotes (the first word is read without backslash escapes), then
// each argument quoted as above, separated by blanks.
[[nodiscard]] std::wstring QuoteCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace velmarin::platform::win
