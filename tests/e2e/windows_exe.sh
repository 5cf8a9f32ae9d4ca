#!/usr/bin/env bash
# The whole Windows executable under Wine, against the portal simulator running natively on
# loopback, as scripts/test-windows.sh calls it:
#   1. "versao" and the usage text, byte for byte as the Linux build prints them;
#   2. "service" in console mode answers GET /api/status on the Linux side, and runs a due zip
#      routine of a folder named with accents into a destination folder named with accents;
#      the archive reaches the simulator's storage byte for byte, with its entry names intact;
#   3. "install" registers it in Wine's service manager and starts it; the service answers the
#      status API and runs a second due routine the same way; "uninstall" removes it.
#
#   tests/e2e/windows_exe.sh <windows build> <native build> <wine prefix, booted> <scratch folder>
#
# Exits non-zero at the first check that fails, saying which.
set -euo pipefail

win_build=$1
host_build=$2
export WINEPREFIX=$3
scratch=$4
exe="$win_build/src/main/velmarin_backup.exe"
setup="$win_build/tools/demo-setup/demo-setup.exe"
native="$host_build/src/main/velmarin_backup"

sim_pid=""
console_pid=""
keeper_pid=""
cleanup() {
  [ -n "$console_pid" ] && kill -9 "$console_pid" 2>/dev/null || true
  [ -n "$keeper_pid" ] && kill -9 "$keeper_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
}
trap cleanup EXIT

fail() {
  echo "windows_exe: $*" >&2
  exit 1
}
step() { echo "windows_exe: $*"; }
# shellcheck source=scripts/lib/loopback.sh
source "$(dirname "$0")/../../scripts/lib/loopback.sh"
# shellcheck source=tests/e2e/wine_service.sh
source "$(dirname "$0")/wine_service.sh"

# 1. The texts of the commands that print.
step "versao and usage"
diff <("$native" versao) <(wine "$exe" versao) || fail "versao differs from the Linux build"
set +e
"$native" -h 2>"$scratch/usage.linux"
wine "$exe" -h 2>"$scratch/usage.wine"
status=$?
set -e
[ "$status" -eq 2 ] || fail "usage ended with status $status, not 2"
diff "$scratch/usage.linux" "$scratch/usage.wine" || fail "usage differs from the Linux build"

# The simulator, a company and two routines, each packing a folder named with accents.
sim_port=$(free_port)
token="wine-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
echo "{\"empresas\": [{\"token\": \"$token\", \"nome\": \"Padaria São João\", \"aceita\": true}]}" >"$scratch/seed.json"
"$host_build/tools/portal-sim/portal-sim" --listen "127.0.0.1:$sim_port" --seed "$scratch/seed.json" \
  --storage "$scratch/storage" >"$scratch/sim.out" 2>"$scratch/sim.err" &
sim_pid=$!
wait_until 10 test -s "$scratch/sim.out" || fail "the simulator did not start: $(cat "$scratch/sim.err")"
export VELMARIN_PORTAL_URL
VELMARIN_PORTAL_URL=$(head -n 1 "$scratch/sim.out")
sim="http://127.0.0.1:$sim_port/_sim"

drive_c="$WINEPREFIX/drive_c"
origem="Dados/Relatórios de Ação"
destino="Cópias de Segurança"
mkdir -p "$drive_c/$origem/São Paulo" "$drive_c/$destino"
printf 'balanço de março\n' >"$drive_c/$origem/balanço.txt"
seq 1 50000 | sed 's/^/lançamento;/' >"$drive_c/$origem/São Paulo/lançamentos.csv"

# Gives the data folder (C:\ProgramData of the prefix) the token and one due routine.
routine() {
  local chave=$1 id
  id=$(curl -fsS -X POST "$sim/rotinas" -H 'Content-Type: application/json' \
    -d "{\"token\": \"$token\", \"chave\": \"$chave\", \"tipo\": \"zip_arquivos\", \"nome\": \"Relatórios $chave\", \"horario\": \"00:00\"}" |
    json_field id)
  [ -n "$id" ] || fail "the simulator did not create routine $chave"
  wine "$setup" >/dev/null <<JSON || fail "demo-setup.exe failed"
{"token": "$token", "pasta": "C:\\\\$destino",
 "rotinas": [{"chave": "$chave", "tipo": "zip_arquivos", "nome": "Relatórios $chave", "horario": "00:00",
              "remote_id": "$id", "detalhe": {"itens": [{"tipo": "pasta", "caminho": "C:\\\\Dados\\\\Relatórios de Ação"}]}}]}
JSON
}

stored_at_least() { [ "$(curl -fsS "$sim/arquivos" | grep -o '"objeto_recebido":true' | wc -l)" -ge "$1" ]; }

# The newest catalogue entry's stored object equals the archive in the destination folder,
# and holds every source file under its own name.
check_archive() {
  local n=$1 registro nome objeto local_file
  wait_until 120 stored_at_least "$n" || fail "archive $n did not reach the storage: $(curl -fsS "$sim/execucoes")"
  registro=$(curl -fsS "$sim/arquivos" | grep -o '{[^{}]*}' | sed -n "${n}p")
  nome=$(printf '%s' "$registro" | json_field nome)
  objeto=$(printf '%s' "$registro" | json_field objeto)
  local_file="$drive_c/$destino/$nome"
  [ -f "$local_file" ] || fail "no local archive $nome in C:\\$destino"
  cmp "$local_file" "$objeto" || fail "the stored $nome differs from the local archive"
  python3 - "$objeto" "$drive_c/$origem" <<'PY' || fail "the entries of $nome are not the source files"
import pathlib, sys, zipfile
archive, source = sys.argv[1], pathlib.Path(sys.argv[2])
with zipfile.ZipFile(archive) as z:
    names = {i.filename: i for i in z.infolist() if not i.is_dir()}
    for f in source.rglob("*"):
        if f.is_file():
            rel = f.relative_to(source.parent).as_posix()
            assert rel in names, f"{rel} missing from {sorted(names)}"
            assert names[rel].flag_bits & 0x800, f"{rel} not marked UTF-8"
            assert z.read(rel) == f.read_bytes(), f"{rel} differs"
PY
  step "$nome: stored byte for byte, entries intact"
}

# 2. The service in console mode.
step "service in console mode"
routine console
export VELMARIN_STATUS_ADDR
VELMARIN_STATUS_ADDR="127.0.0.1:$(free_port)"
wine "$exe" service >"$scratch/console.out" 2>"$scratch/console.err" &
console_pid=$!
wait_until 60 fetch_status || fail "the console service does not answer: $(cat "$scratch/console.err")"
grep -q '"build":27' <<<"$status_answer" || fail "unexpected status: $status_answer"
check_archive 1
kill -INT "$console_pid" 2>/dev/null || true
wait_until 30 bash -c "! kill -0 $console_pid 2>/dev/null" || kill -9 "$console_pid" 2>/dev/null || true
console_pid=""

# 3. The service manager. Services get the machine's environment, not a console's: the
# simulator's address and the status address go there, and the prefix restarts so that the
# manager reads them. Wine's manager gives its services C:\users\Public as ProgramData where
# Windows gives C:\ProgramData (and Wine sets that variable itself in every process), so when
# the service reports another data folder, the token and the store seeded in C:\ProgramData
# are copied there while it is stopped, and the start command starts it again.
step "install, scheduled run, uninstall"
prepare_service_prefix "$scratch" VELMARIN_PORTAL_URL VELMARIN_STATUS_ADDR || fail "the prefix's environment"
routine agendada
out=$(wine "$exe" install 2>&1) || fail "install failed: $out"
[ "$out" = "ok" ] || fail "install printed: $out"
wait_until 60 fetch_status || fail "the installed service does not answer"
service_db=$(json_field path <<<"$status_answer" | sed 's/\\\\/\\/g')
service_data=$(dirname "$(winepath -u "$service_db")")
seeded="$drive_c/ProgramData/VelmarinBackup"
if [ "$(realpath "$service_data")" != "$(realpath "$seeded")" ]; then
  wine sc stop VelmarinBackupService >/dev/null
  wait_until 60 status_gone || fail "the service did not stop"
  wait_until 30 bash -c "wine sc query VelmarinBackupService | grep -q STOPPED" || fail "the service is not STOPPED"
  cp "$seeded/token.dpapi" "$seeded/velmarin_backup.db" "$service_data/"
  out=$(wine "$exe" start 2>&1) || fail "start failed: $out"
  [ "$out" = "ok" ] || fail "start printed: $out"
  wait_until 60 fetch_status || fail "the restarted service does not answer"
fi
check_archive 2
out=$(wine "$exe" uninstall 2>&1) || fail "uninstall failed: $out"
[ "$out" = "ok" ] || fail "uninstall printed: $out"
if wine sc query VelmarinBackupService >/dev/null 2>&1; then fail "the service is still registered"; fi
status_gone || fail "the service still answers after uninstall"
# The commands log where a console's ProgramData points, the service where its own does.
command_log="$drive_c/ProgramData/VelmarinBackup/service.log"
service_log="$service_data/service.log"
logged() { grep -q "$2" "$1" || fail "no \"$2\" line in $1"; }
logged "$command_log" "serviço instalado: "
logged "$service_log" "serviço parado"
logged "$command_log" "serviço removido"
exec 8>&-

step "all whole-executable checks passed"
