#!/usr/bin/env bash
# The Windows installer under Wine, as scripts/test-windows.sh calls it after the
# whole-executable checks, in the same booted prefix:
#   1. the release-signing script signs the installer with a key made for this run; minisign
#      and the updater's own check (release-verificar) accept it for its version only;
#   2. an install that cannot replace the executable ends with status 2 and says why in
#      setup.log;
#   3. "/S" installs into Program Files, logs to setup.log, registers the uninstaller, and its
#      "ensure" leaves the service installed, automatic, running the installed executable;
#   4. "/S /UPDATE" over an installed copy whose executable differs puts the new one in place
#      and the service runs again;
#   5. the uninstaller "/S" removes the service, the files and the registration, and leaves
#      the data folder.
#
#   tests/e2e/installer.sh <installer> <windows build> <native build> <wine prefix, booted> <scratch folder>
#
# Exits non-zero at the first check that fails, saying which.
set -euo pipefail

setup=$1
win_build=$2
host_build=$3
export WINEPREFIX=$4
scratch=$5
built_exe="$win_build/src/main/velmarin_backup.exe"
drive_c="$WINEPREFIX/drive_c"
install_dir="$drive_c/Program Files/Velmarin Backup"
installed_exe="$install_dir/velmarin_backup.exe"
setup_log="$drive_c/ProgramData/VelmarinBackup/setup.log"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\VelmarinBackup'
service=VelmarinBackupService

keeper_pid=""
cleanup() {
  [ -n "$keeper_pid" ] && kill -9 "$keeper_pid" 2>/dev/null || true
}
trap cleanup EXIT

fail() {
  echo "installer: $*" >&2
  exit 1
}
step() { echo "installer: $*"; }
# shellcheck source=scripts/lib/loopback.sh
source "$(dirname "$0")/../../scripts/lib/loopback.sh"
# shellcheck source=tests/e2e/wine_service.sh
source "$(dirname "$0")/wine_service.sh"
cache_value() { grep "^$1:" "$win_build/CMakeCache.txt" | cut -d= -f2-; }
# setup.log is UTF-16 with a byte-order mark, as Notepad and PowerShell read it.
log_text() { iconv -f UTF-16 -t UTF-8 "$setup_log"; }
logged() { log_text | grep -qF -- "$1" || fail "no \"$1\" line in setup.log: $(log_text)"; }
service_state() { wine sc query "$service" 2>/dev/null | grep -q "$1"; }
run_setup() {
  local status=0
  wine "$@" >"$scratch/setup.out" 2>&1 || status=$?
  echo "$status"
}

# Every setup.log line checked here comes from this run.
rm -f "$setup_log"

versao=$(cache_value VELMARIN_VERSAO)
build=$(cache_value VELMARIN_BUILD)
release="1.0.$build"

# 1. The release signature, made by the signing script with a key of this run.
step "release signature"
minisign -G -W -p "$scratch/release.pub" -s "$scratch/release.key" >/dev/null
cp "$setup" "$scratch/velmarin_backup-setup.exe"
signed="$scratch/velmarin_backup-setup.exe"
scripts/sign-release.sh "$signed" "$scratch/release.key" "$release" "$scratch/release.pub" >/dev/null ||
  fail "sign-release.sh failed"
minisign -V -p "$scratch/release.pub" -m "$signed" -x "$signed.minisig" >"$scratch/verify.out" ||
  fail "minisign does not verify the signed installer"
grep -qF "Trusted comment: versao=$release " "$scratch/verify.out" ||
  fail "the trusted comment does not name versao=$release: $(cat "$scratch/verify.out")"
verificar="$host_build/tests/release/release-verificar"
"$verificar" "$signed" "$signed.minisig" "$scratch/release.pub" "$release" ||
  fail "the updater's check refuses the signed installer"
if "$verificar" "$signed" "$signed.minisig" "$scratch/release.pub" "1.0.$((build + 1))" 2>/dev/null; then
  fail "the updater's check accepts the installer as another version"
fi

# The service answers at a status address of this run.
export VELMARIN_STATUS_ADDR
VELMARIN_STATUS_ADDR="127.0.0.1:$(free_port)"
prepare_service_prefix "$scratch" VELMARIN_STATUS_ADDR || fail "the prefix's environment"

# 2. An executable that cannot be replaced (here a folder in its place, as Windows keeps one
# in use) aborts the install before anything is registered, and the new copy goes away.
step "abort"
blocked="$drive_c/Bloqueado"
mkdir -p "$blocked/velmarin_backup.exe"
# /D= must be NSIS's last argument, without quotes, so without blanks under Wine.
status=$(run_setup "$signed" /S '/D=C:\Bloqueado')
[ "$status" -eq 2 ] || fail "an install that cannot replace the executable ended with $status, not 2"
logged 'C:\Bloqueado\velmarin_backup.exe está em uso: feche o Velmarin Backup e tente de novo'
[ ! -e "$blocked/velmarin_backup.exe.novo" ] || fail "the aborted install left its new copy"
if wine reg query "$uninstall_key" >/dev/null 2>&1; then fail "an aborted install registered the uninstaller"; fi
rm -r "$blocked"

# 3. Silent install.
step "silent install"
status=$(run_setup "$signed" /S)
[ "$status" -eq 0 ] || fail "/S ended with $status: $(cat "$scratch/setup.out"); $(log_text)"
cmp "$built_exe" "$installed_exe" || fail "the installed executable is not the built one"
[ -f "$install_dir/uninstall.exe" ] || fail "no uninstall.exe"
logged "instalando $versao (build $build) em C:\\Program Files\\Velmarin Backup"
logged "ensure ok: serviço $service ativo"
logged "instalação concluída"
wine reg query "$uninstall_key" /v UninstallString | grep -qF '"C:\Program Files\Velmarin Backup\uninstall.exe"' ||
  fail "the uninstaller is not registered: $(wine reg query "$uninstall_key" 2>&1)"
wine reg query "$uninstall_key" /v DisplayVersion | grep -qF "$versao.$build" || fail "wrong DisplayVersion"
# Wine's sc has no "qc": the service's configuration is read from its registry key.
wine reg query "HKLM\\System\\CurrentControlSet\\Services\\$service" >"$scratch/qc.out" 2>&1 ||
  fail "ensure did not register the service"
grep -Eq 'Start +REG_DWORD +0x2\s*$' "$scratch/qc.out" ||
  fail "the service does not start automatically: $(cat "$scratch/qc.out")"
grep -qF '"C:\Program Files\Velmarin Backup\velmarin_backup.exe" service' "$scratch/qc.out" ||
  fail "the service does not run the installed executable: $(cat "$scratch/qc.out")"
wait_until 60 fetch_status || fail "the installed service does not answer"
grep -q "\"build\":$build" <<<"$status_answer" || fail "unexpected status: $status_answer"
service_db=$(winepath -u "$(json_field path <<<"$status_answer" | sed 's/\\\\/\\/g')")

# 4. Update over an installed copy: the installed executable is made to differ (a few bytes
# after its end do not change what it runs), and the service runs it.
step "silent update"
wine sc stop "$service" >/dev/null
wait_until 60 service_state STOPPED || fail "the service did not stop"
printf 'copia antiga' >>"$installed_exe"
wine sc start "$service" >/dev/null
wait_until 60 fetch_status || fail "the old copy's service does not answer"
status=$(run_setup "$signed" /S /UPDATE)
[ "$status" -eq 0 ] || fail "/S /UPDATE ended with $status: $(cat "$scratch/setup.out"); $(log_text)"
cmp "$built_exe" "$installed_exe" || fail "/S /UPDATE did not put the new executable in place"
logged "atualizando para $versao (build $build) em C:\\Program Files\\Velmarin Backup"
logged "serviço parado para a troca do executável"
wait_until 60 fetch_status || fail "the updated service does not answer"

# 5. Silent uninstall. NSIS runs the uninstaller from a copy in the temporary folder, so the
# command returns before the work is done: the checks wait for its last line.
step "silent uninstall"
status=$(run_setup "$install_dir/uninstall.exe" /S)
[ "$status" -eq 0 ] || fail "the uninstaller ended with $status"
wait_until 60 bash -c "iconv -f UTF-16 -t UTF-8 '$setup_log' | grep -q 'desinstalação concluída'" ||
  fail "the uninstaller did not finish: $(log_text)"
logged "serviço $service removido"
if wine sc query "$service" >/dev/null 2>&1; then fail "the service is still registered"; fi
status_gone || fail "the service still answers after the uninstall"
[ ! -e "$install_dir" ] || fail "the install folder is left: $(ls -A "$install_dir")"
if wine reg query "$uninstall_key" >/dev/null 2>&1; then fail "the uninstaller is still registered"; fi
[ -f "$setup_log" ] && [ -f "$service_db" ] || fail "the data folder went with the program"
exec 8>&-

step "all installer checks passed"
