/*
 * Hands an installer to a detached script that updates the installed program. Aplicar works out
 * the paths and gathers them in an Entrega; entregar writes the script, starts it and returns
 * without waiting for the installation. The script stops the desktop processes, runs the installer
 * elevated, first with "/S /UPDATE" and, if that fails, with "/S", then reopens the tray. Success
 * here therefore means only that the script was started; how the installation went is found in the
 * logs.
 */
#include "updater/aplicar.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/text.h"
#include "platform/elevation.h"
#include "platform/env.h"
#include "platform/executable.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/path.h"
#include "platform/script.h"
#include "platform/system.h"

namespace velmarin::updater {
namespace detail {
namespace {

namespace fs = std::filesystem;

// Serves both as the file to reopen in the install folder and as the process name the scripts look
// for. If the desktop program ran under another name, the scripts would not stop it before the
// installer runs.
constexpr std::string_view kExecutavel = platform::kWindows ? "velmarin_backup.exe" : "velmarin_backup";
// Windows PowerShell reads a script without a byte-order mark in the ANSI code page, where
// a user folder such as C:\Users\João would no longer name the installer.
constexpr std::string_view kMarcaUtf8 = "\xEF\xBB\xBF";

// The steps after the values: log, stop the desktop processes, run the installer, reopen.
constexpr std::string_view kCorpoPowerShell = R"ps($utf8 = New-Object System.Text.UTF8Encoding $false

function Registrar([string]$mensagem) {
  $linha = (Get-Date -Format 'yyyy-MM-dd HH:mm:ss') + ' ' + $mensagem + "`n"
  try { [System.IO.File]::AppendAllText($logTemporario, $linha, $utf8) } catch {}
  try {
    [void][System.IO.Directory]::CreateDirectory([System.IO.Path]::GetDirectoryName($logCompartilhado))
    [System.IO.File]::AppendAllText($logCompartilhado, $linha, $utf8)
  } catch {}
}

Registrar ('Iniciando atualizacao fluida para ' + $versao)

$bandejas = @(Get-CimInstance -ClassName Win32_Process | Where-Object { $_.Name -eq $processo -and $_.SessionId -ne 0 })
foreach ($bandeja in $bandejas) {
  Registrar ('Encerrando bandeja PID ' + $bandeja.ProcessId)
  try { Stop-Process -Id $bandeja.ProcessId -Force -ErrorAction Stop } catch {}
}
Start-Sleep -Seconds 1

function Copiar-SetupLog {
  if (-not [System.IO.File]::Exists($setupLog)) {
    Registrar 'setup.log ausente (se o UAC foi cancelado, o Windows encerra o setup antes de gravar log)'
    return
  }
  Registrar ('--- tail setup.log (' + $setupLog + ') ---')
  try {
    foreach ($l in @(Get-Content -LiteralPath $setupLog -Tail 40 -ErrorAction Stop)) { Registrar ('setup| ' + $l) }
  } catch {
    Registrar ('nao leu setup.log: ' + $_.Exception.Message)
  }
}

$instalado = $false
foreach ($argumentos in @('/S /UPDATE', '/S')) {
  Registrar ('Executando setup elevado: ' + $argumentos)
  try {
    $inicio = New-Object System.Diagnostics.ProcessStartInfo
    $inicio.FileName = $instalador
    $inicio.Arguments = $argumentos
    $inicio.Verb = 'runas'
    $inicio.UseShellExecute = $true
    $setup = [System.Diagnostics.Process]::Start($inicio)
    if ($null -eq $setup) {
      Registrar 'Setup cancelado no UAC (Nao na janela de administrador)'
      continue
    }
    $setup.WaitForExit()
    $codigo = $setup.ExitCode
    Registrar ('Setup exit=' + $codigo)
    if ($codigo -eq 0) {
      $instalado = $true
      break
    }
    Registrar ('Setup falhou com exit=' + $codigo + ' (2=Abort/NSIS, outros=Windows/UAC)')
    Copiar-SetupLog
  } catch {
    $mensagem = $_.Exception.Message
    Registrar ('Setup falhou: ' + $mensagem)
    if ($mensagem -match 'canceled|cancelled|recusou|denied|opera[cç][aã]o foi cancelada') {
      Registrar 'Provavel cancelamento do UAC pelo usuario'
    }
    Copiar-SetupLog
  }
}

if (-not $instalado) {
  Registrar 'Falha na atualizacao silenciosa — veja setup.log e as linhas acima'
  Copiar-SetupLog
  exit 1
}

Start-Sleep -Seconds 1
if (-not [System.IO.File]::Exists($exeDestino)) {
  Registrar 'Exe nao encontrado apos o setup'
  exit 1
}
try {
  $reabrir = New-Object System.Diagnostics.ProcessStartInfo
  $reabrir.FileName = $exeDestino
  $reabrir.Arguments = 'tray --minimized'
  $reabrir.UseShellExecute = $false
  [void][System.Diagnostics.Process]::Start($reabrir)
  Registrar 'Atualizacao concluida; bandeja reaberta'
} catch {
  Registrar ('Bandeja nao reaberta: ' + $_.Exception.Message)
  exit 1
}
)ps";

// Writes the hand-off script writable by its owner only, whatever the umask: whoever could
// change it before it runs would run code as this user.
base::Result<> gravar(const fs::path& arquivo, std::string_view texto) {
  VB_TRY(platform::WriteFile(arquivo, texto));
  std::error_code ec;
  // `replace` sets the mode to exactly 0644 instead of adding bits to what the file had. When it
  // fails, entregar returns before starting the script.
  fs::permissions(arquivo,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace, ec);
  if (ec) return base::fail(base::sysError("chmod", arquivo, ec));
  return {};
}

}  // namespace

// Reads its values by position, in the order argumentosShell gives them. `$argumentos` is the one
// expansion left unquoted in the installer call, so that "/S /UPDATE" splits into two arguments.
// The process name is cut to 15 bytes for the comparison; "velmarin_backup" has exactly 15 and
// stays whole. A refused authorisation does not end the loop, so the user may be asked a second
// time for "/S".
const std::string_view kScriptShell =
    R"sh(# Hand-off of a release to its installer. Every value arrives as an argument and is only
# ever expanded inside double quotes.
versao=$1
instalador=$2
exe=$3
processo=$4
log_temporario=$5
log_compartilhado=$6
setup_log=$7

registrar() {
  linha="$(date '+%Y-%m-%d %H:%M:%S') $1"
  { printf '%s\n' "$linha" >>"$log_temporario"; } 2>/dev/null
  { mkdir -p -- "${log_compartilhado%/*}" && printf '%s\n' "$linha" >>"$log_compartilhado"; } 2>/dev/null
}

registrar "Iniciando atualizacao fluida para $versao"

# This user's desktop processes; the service (first argument "service") is left alone.
# The system keeps 15 bytes of a process's name.
nome=$(printf '%.15s' "$processo")
for pasta in /proc/[0-9]*; do
  [ -O "$pasta" ] || continue
  pid=${pasta#/proc/}
  comm=$(cat "$pasta/comm" 2>/dev/null) || continue
  [ "$comm" = "$nome" ] || continue
  primeiro=$(tr '\0' '\n' <"$pasta/cmdline" 2>/dev/null | sed -n 2p)
  [ "$primeiro" = service ] && continue
  # A child caught between its fork and its exec had our name and now has other arguments.
  [ "$(cat "$pasta/comm" 2>/dev/null)" = "$nome" ] || continue
  registrar "Encerrando bandeja PID $pid"
  kill -9 "$pid" 2>/dev/null
done
sleep 1

copiar_setup_log() {
  if [ ! -e "$setup_log" ]; then
    registrar "setup.log ausente (se o UAC foi cancelado, o Windows encerra o setup antes de gravar log)"
    return
  fi
  registrar "--- tail setup.log ($setup_log) ---"
  if ultimas=$(tail -n 40 -- "$setup_log" 2>&1); then
    [ -z "$ultimas" ] || printf '%s\n' "$ultimas" | while IFS= read -r l; do registrar "setup| $l"; done
  else
    registrar "nao leu setup.log: $ultimas"
  fi
}

# pkexec answers 126 or 127 itself when the authorisation was refused or failed; any
# other status is the installer's.
instalado=0
for argumentos in "/S /UPDATE" "/S"; do
  registrar "Executando setup elevado: $argumentos"
  motivo=$(pkexec "$instalador" $argumentos 2>&1 >/dev/null)
  codigo=$?
  case $codigo in
  126 | 127)
    motivo=$(printf '%s\n' "$motivo" | sed -n '$p')
    [ -n "$motivo" ] || motivo="pkexec terminou com $codigo"
    registrar "Setup falhou: $motivo"
    if printf '%s\n' "$motivo" | grep -Eiq 'canceled|cancelled|recusou|denied|operacao foi cancelada|dismissed|not authorized'; then
      registrar "Provavel cancelamento do UAC pelo usuario"
    fi
    copiar_setup_log
    ;;
  *)
    registrar "Setup exit=$codigo"
    if [ "$codigo" -eq 0 ]; then
      instalado=1
      break
    fi
    registrar "Setup falhou com exit=$codigo (2=Abort/NSIS, outros=Windows/UAC)"
    copiar_setup_log
    ;;
  esac
done

if [ "$instalado" -ne 1 ]; then
  registrar "Falha na atualizacao silenciosa — veja setup.log e as linhas acima"
  copiar_setup_log
  exit 1
fi

sleep 1
if [ ! -e "$exe" ]; then
  registrar "Exe nao encontrado apos o setup"
  exit 1
fi
"$exe" tray --minimized </dev/null >/dev/null 2>&1 &
registrar "Atualizacao concluida; bandeja reaberta"
)sh";

fs::path defaultInstallDir() {
  // An unset variable and an empty one are treated alike: both lead to the fixed path below.
  // Joining an empty value would give the relative path "Velmarin Backup".
  const std::string programFiles = platform::GetEnv("ProgramFiles").value_or("");
  if (!programFiles.empty()) return platform::fromUtf8(programFiles) / "Velmarin Backup";
  return platform::fromUtf8(platform::kWindows ? R"(C:\Program Files\Velmarin Backup)" : "/opt/velmarin-backup");
}

// Puts the values in front of the fixed body as PowerShell assignments. They must come first,
// since the body logs with $versao and both log paths at once, and each name must match the
// variable the body reads: an unassigned one would be $null there, with no error at that point.
// This script spares the service by skipping session 0, where the shell one looks at the first
// argument.
std::string montarScript(const Entrega& e) {
  // PowerShell expands nothing between single quotes, so a folder named "a$b" keeps its name. The
  // enclosing quotes are added here, around what psQuote returns.
  const auto valor = [](std::string_view nome, std::string_view texto) {
    return "$" + std::string(nome) + " = '" + platform::psQuote(texto) + "'\n";
  };
  // A failing cmdlet lets the script go on; the steps that need to catch a failure ask for it
  // themselves with `-ErrorAction Stop`.
  std::string s = "$ErrorActionPreference = 'Continue'\n";
  s += valor("logTemporario", platform::toUtf8(e.logTemporario));
  s += valor("logCompartilhado", platform::toUtf8(e.logCompartilhado));
  s += valor("versao", e.versao);
  s += valor("instalador", platform::toUtf8(e.instalador));
  s += valor("exeDestino", platform::toUtf8(e.exeDestino));
  s += valor("processo", e.processo);
  s += valor("setupLog", platform::toUtf8(e.setupLog));
  s += "\n";
  s += kCorpoPowerShell;
  return s;
}

// The order is a contract with kScriptShell: `versao` is $1, `processo` is $4 and `setupLog` is
// $7. Every entry is text, so neither the compiler nor the shell would notice two that were
// swapped; change both places together.
std::vector<std::string> argumentosShell(const Entrega& e) {
  return {e.versao,
          platform::toUtf8(e.instalador),
          platform::toUtf8(e.exeDestino),
          e.processo,
          platform::toUtf8(e.logTemporario),
          platform::toUtf8(e.logCompartilhado),
          platform::toUtf8(e.setupLog)};
}

// Creates the folder first, since the script and its temporary log both go there. The script's
// name is fixed, so a later update uses the same path.
base::Result<> entregar(const Entrega& e, const fs::path& pasta) {
  VB_TRY(platform::MakeFolders(pasta));
  const fs::path script = pasta / ("apply-update" + platform::ScriptExtension());
  if constexpr (platform::kWindows) {
    // The mark has to be the very first bytes of the file, so it goes on here, in front of the
    // assignments. The values are already in the text, hence the empty argument list below.
    VB_TRY(gravar(script, std::string(kMarcaUtf8) + montarScript(e)));
    if (auto r = platform::StartScriptDetached(script, {}); !r)
      return base::fail(base::wrap("iniciar instalação", r.error()));
  } else {
    // The shell script is the same text for every release; its values travel as arguments, so a
    // path holding a quote or `$(` is not parsed as code.
    VB_TRY(gravar(script, kScriptShell));
    if (auto r = platform::StartScriptDetached(script, argumentosShell(e)); !r) {
      return base::fail(base::wrap("iniciar instalação", r.error()));
    }
  }
  return {};
}

}  // namespace detail

// The installer must stay in place after this returns, because the script opens it later. Its path
// is passed on as given, so it should be absolute: the script's working directory is not chosen
// here. A caller that is itself a desktop process may be killed soon after a success, so anything
// it must save comes before the call.
base::Result<> Aplicar(const std::filesystem::path& instalador, const std::string& versao) {
  namespace fs = std::filesystem;
  VB_TRY_ASSIGN(const std::string exe, platform::ExecutablePath());
  std::error_code ec;
  // The script outlives this process and may run from another directory, where a relative path
  // would point elsewhere.
  const fs::path absoluto = fs::absolute(platform::fromUtf8(exe), ec);
  if (ec) return base::fail(base::sysError("absolute", platform::fromUtf8(exe), ec));
  fs::path pasta = absoluto.parent_path();
  // Without a usable folder, the program is expected in the default install location.
  if (pasta.empty() || pasta == ".") pasta = detail::defaultInstallDir();

  // The script and its own log share this per-user folder, which entregar creates. The shared
  // folder below is created by the script itself when it first logs.
  const fs::path pastaScript = platform::PrivateTempDir() / "VelmarinBackup";
  const fs::path dados = platform::ProgramDataDir() / "VelmarinBackup";
  // The program to reopen is looked for beside the running one but under the fixed name: running
  // /opt/velmarin-backup/teste gives /opt/velmarin-backup/velmarin_backup. The script writes the
  // two logs and only reads setup.log, copying its last 40 lines after a failed attempt.
  const detail::Entrega e{.instalador = instalador,
                          .versao = versao,
                          .exeDestino = pasta / detail::kExecutavel,
                          .processo = std::string(detail::kExecutavel),
                          .logTemporario = pastaScript / "update.log",
                          .logCompartilhado = dados / "updater.log",
                          .setupLog = dados / "setup.log"};
  return detail::entregar(e, pastaScript);
}

}  // namespace velmarin::updater
