#!/usr/bin/env bash
# The demo with the Windows executable (scripts/demo.sh --windows, after the packages are
# installed): velmarin_backup.exe and demo-setup.exe cross-built with mingw-w64, a fresh Wine
# prefix for the PC, the portal simulator running natively on loopback. The service runs in
# console mode under Wine with a zip routine due now, packing a folder named with accents
# into a destination folder named with accents; the script follows the status API from the
# Linux side and checks that the archive reached the simulator's storage byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

say() { printf '\n== %s\n' "$*"; }
die() {
  printf 'demo: %s\n' "$*" >&2
  exit 1
}

say "Compilando para Windows (mingw-w64) e o simulador (Linux)"
build=${VELMARIN_DEMO_BUILD_DIR:-build}
win_build=${VELMARIN_DEMO_WIN_BUILD_DIR:-build-win-demo}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARIN_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target portal-sim
cmake -S . -B "$win_build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DVELMARIN_TESTS=OFF >/dev/null
cmake --build "$win_build" -j "$(nproc)" --target velmarin_backup demo-setup
agent="$repo/$win_build/src/main/velmarin_backup.exe"

scratch=$(mktemp -d /tmp/velmarin-demo-win.XXXXXX)
export WINEPREFIX="$scratch/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
service_pid=""
sim_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill -INT "$service_pid" 2>/dev/null && sleep 2 || true
  wineserver -k >/dev/null 2>&1 || true
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

say "Prefixo Wine novo (o PC do cliente)"
wineboot --init >"$scratch/wineboot.log" 2>&1 || die "wineboot falhou: $(tail -n 5 "$scratch/wineboot.log")"
wine "$agent" versao

# shellcheck source=scripts/lib/loopback.sh
source "$repo/scripts/lib/loopback.sh"

say "Simulador do portal com a empresa de demonstração"
token="demo-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
echo "{\"empresas\": [{\"token\": \"$token\", \"nome\": \"Padaria Pão Quente Ltda\", \"aceita\": true}]}" \
  >"$scratch/seed.json"
sim_port=$(free_port)
"$repo/$build/tools/portal-sim/portal-sim" --listen "127.0.0.1:$sim_port" --seed "$scratch/seed.json" \
  --storage "$scratch/storage" >"$scratch/sim.out" 2>"$scratch/sim.err" &
sim_pid=$!
for _ in $(seq 1 100); do
  [ -s "$scratch/sim.out" ] && break
  sleep 0.1
done
portal_url=$(head -n 1 "$scratch/sim.out")
[ -n "$portal_url" ] || die "o simulador não iniciou: $(cat "$scratch/sim.err")"
sim="http://127.0.0.1:$sim_port/_sim"
echo "portal: $portal_url"

say "Pasta de dados em C:\\ProgramData\\VelmarinBackup (demo-setup.exe)"
drive_c="$WINEPREFIX/drive_c"
mkdir -p "$drive_c/Documentos da Padaria/Notas Fiscais" "$drive_c/Cópias de Segurança"
printf 'Contrato de fornecimento de farinha\n' >"$drive_c/Documentos da Padaria/contrato de fornecimento.txt"
seq 1 20000 | sed 's/^/venda;pão francês;/' >"$drive_c/Documentos da Padaria/vendas de março.csv"
printf 'NF 1234 - R$ 560,00\n' >"$drive_c/Documentos da Padaria/Notas Fiscais/nf-1234 ação.txt"
zip_id=$(curl -fsS -X POST "$sim/rotinas" -H 'Content-Type: application/json' \
  -d "{\"token\": \"$token\", \"chave\": \"documentos\", \"tipo\": \"zip_arquivos\", \"nome\": \"Documentos\", \"horario\": \"00:00\"}" |
  json_field id)
[ -n "$zip_id" ] || die "o simulador não criou a rotina"
wine "$repo/$win_build/tools/demo-setup/demo-setup.exe" <<JSON
{"token": "$token", "pasta": "C:\\\\Cópias de Segurança",
 "rotinas": [{"chave": "documentos", "tipo": "zip_arquivos", "nome": "Documentos", "horario": "00:00",
              "remote_id": "$zip_id", "detalhe": {"itens": [{"tipo": "pasta", "caminho": "C:\\\\Documentos da Padaria"}]}}]}
JSON

say "Serviço em modo console, sob Wine"
status_port=$(free_port)
status_url="http://127.0.0.1:$status_port/api/status"
VELMARIN_PORTAL_URL="$portal_url" VELMARIN_STATUS_ADDR="127.0.0.1:$status_port" \
  wine "$agent" service 2>"$scratch/service.err" &
service_pid=$!

last=""
concluded=0
for _ in $(seq 1 180); do
  kill -0 "$service_pid" 2>/dev/null || die "o serviço terminou: $(cat "$scratch/service.err")"
  now=$(curl -s --max-time 3 "$status_url" || true)
  if [ -n "$now" ] && [ "$now" != "$last" ]; then
    printf 'GET /api/status -> %s\n' "$now"
    last=$now
  fi
  execucoes=$(curl -fsS "$sim/execucoes")
  concluded=$(printf '%s' "$execucoes" | grep -o '"status":"[a-z_]*"' | grep -vc em_andamento || true)
  [ "$concluded" -ge 1 ] && break
  sleep 1
done
echo "execuções no portal: $execucoes"
[ "$concluded" -ge 1 ] || die "a execução não foi concluída no portal a tempo"
printf '%s' "$execucoes" | grep -q '"status":"falhou"' && die "a execução falhou no portal: $execucoes"

say "Arquivo no armazenamento do simulador"
registro=$(curl -fsS "$sim/arquivos" | grep -o '{[^{}]*}' | head -n 1)
nome=$(printf '%s' "$registro" | json_field nome)
objeto=$(printf '%s' "$registro" | json_field objeto)
local_file="$drive_c/Cópias de Segurança/$nome"
[ -f "$local_file" ] && [ -f "$objeto" ] && cmp -s "$local_file" "$objeto" ||
  die "$nome não confere com o arquivo local em C:\\Cópias de Segurança"
printf '%s: %s bytes, idêntico ao arquivo local (sha256 %s)\n' "$nome" "$(stat -c %s "$objeto")" \
  "$(sha256sum "$objeto" | cut -c1-16)"
python3 -c 'import sys, zipfile; print("\n".join("  " + n for n in zipfile.ZipFile(sys.argv[1]).namelist()))' "$objeto"

say "Parando o serviço (Ctrl+C)"
kill -INT "$service_pid" 2>/dev/null || true
for _ in $(seq 1 40); do
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.5
done
service_pid=""
cat "$drive_c/ProgramData/VelmarinBackup/service.log"
say "Demonstração concluída: o backup do executável Windows chegou ao armazenamento do portal"
