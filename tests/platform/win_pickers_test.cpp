// The commands behind the Windows dialogs: PowerShell from the system folder with its
// errors kept out of the chosen paths, the file filter passed in the environment, and a
// starting folder that stays one PowerShell string whatever it holds. PowerShell itself does
// not run under Wine, so the commands are checked, not shown.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/win/picker_commands.h"
#include "platform/win/win32.h"

namespace velmarin::platform::win {
namespace {

const std::string kPowerShell = narrow(systemDirectory()) + "\\WindowsPowerShell\\v1.0\\powershell.exe";

void expectPowerShell(const Command& cmd) {
  EXPECT_EQ(cmd.program, kPowerShell);
  ASSERT_EQ(cmd.args.size(), 4u);
  EXPECT_EQ(std::vector(cmd.args.begin(), cmd.args.begin() + 3),
            (std::vector<std::string>{"-NoProfile", "-STA", "-Command"}));
  EXPECT_EQ(cmd.errors, StdErr::Discarded);
}

std::optional<std::string> envValue(const Command& cmd, const std::string& name) {
  for (const EnvVar& v : cmd.env) {
    if (v.name == name) return v.value;
  }
  return std::nullopt;
}

// Reads the PowerShell single-quoted string that starts at `at` as PowerShell does ('' is one
// quote, the first lone quote ends it); the text after it is returned in `resto`.
std::optional<std::string> literalAt(const std::string& script, std::size_t at, std::string& resto) {
  if (at >= script.size() || script[at] != '\'') return std::nullopt;
  std::string value;
  for (std::size_t i = at + 1; i < script.size(); ++i) {
    if (script[i] != '\'') {
      value += script[i];
    } else if (i + 1 < script.size() && script[i + 1] == '\'') {
      value += '\'';
      ++i;
    } else {
      resto = script.substr(i + 1);
      return value;
    }
  }
  return std::nullopt;
}

TEST(WinPickers, FilePickerCarriesTheFilterInTheEnvironment) {
  struct Case {
    std::string kind;
    std::string filter;
    std::string multi;
  };
  const Case cases[] = {
      {"firebird", "Bancos Firebird (*.fdb;*.gdb)|*.fdb;*.gdb|Todos (*.*)|*.*", "0"},
      {"gbak", "gbak (gbak.exe)|gbak.exe|Executáveis (*.exe)|*.exe", "0"},
      {"pgdump", "pg_dump (pg_dump.exe)|pg_dump.exe|Executáveis (*.exe)|*.exe", "0"},
      {"zip", "Todos (*.*)|*.*", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const Command cmd = filePickerCommand(c.kind, base::Context::Background());
    expectPowerShell(cmd);
    EXPECT_EQ(envValue(cmd, "VELMARIN_FILTER"), c.filter);
    EXPECT_EQ(envValue(cmd, "VELMARIN_MULTI"), c.multi);
    // The filter reaches the script only through the environment.
    EXPECT_EQ(cmd.args[3].find(c.filter), std::string::npos);
    EXPECT_NE(cmd.args[3].find("$d.Filter = $env:VELMARIN_FILTER;"), std::string::npos);
    EXPECT_NE(cmd.args[3].find("[Console]::OutputEncoding = [System.Text.Encoding]::UTF8;"), std::string::npos);
  }
}

TEST(WinPickers, StartingFolderStaysOneStringWhateverItHolds) {
  const std::string folders[] = {
      "",
      "C:\\Backups\\Cópias",
      "C:\\Dados\\D'Ávila & Filhos",
      "C:\\x'; Remove-Item -Recurse C:\\; '",
      "C:\\''\\$env:TEMP\\$(calc)\\`n",
  };
  const std::string antes = "$d.SelectedPath = ";
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    const Command cmd = folderPickerCommand(folder, base::Context::Background());
    expectPowerShell(cmd);
    EXPECT_TRUE(cmd.env.empty());
    const std::string& script = cmd.args[3];
    const std::size_t at = script.find(antes);
    ASSERT_NE(at, std::string::npos);
    std::string resto;
    EXPECT_EQ(literalAt(script, at + antes.size(), resto), folder);
    // What follows the string is the script's own next statement.
    EXPECT_TRUE(resto.starts_with("; $dono = New-Object System.Windows.Forms.Form")) << resto;
  }
}

}  // namespace
}  // namespace velmarin::platform::win
