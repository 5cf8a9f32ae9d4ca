#!/usr/bin/env bash
# The main job on a fresh Debian machine, as root: installs the packages, builds the
# agent, and shows it at work. A local portal simulator plays the company's portal
# and its cloud storage; a PostgreSQL server on loopback plays the company's
# database. The agent runs as the service (console mode) with a data folder that
# holds a company token and two routines due now: a zip of a folder of documents
# and a PostgreSQL dump. The script follows the service's status API while both
# backups run, checks that both archives reached the simulator's storage byte for
# byte, then stops everything. Exits non-zero when a backup did not arrive.
#
# With --windows the agent is velmarin_backup.exe, cross-built with mingw-w64 and run under
# Wine in a fresh prefix, its data folder written by demo-setup.exe: the same road with the
# zip routine, whose folder and destination are named with accents (no Windows build of
# pg_dump exists on this machine for the database routine).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
windows=0
case "${1:-}" in
  "") ;;
  --windows) windows=1 ;;
  *)
    echo "uso: $0 [--windows]" >&2
    exit 2
    ;;
esac

say() { printf '\n== %s\n' "$*"; }
die() {
  printf 'demo: %s\n' "$*" >&2
  exit 1
}

say "Instalando dependências"
./scripts/install-deps.sh

if [ "$windows" -eq 1 ]; then
  exec "$repo/scripts/demo-windows.sh"
fi

say "Compilando (RelWithDebInfo, sem testes)"
build=${VELMARIN_DEMO_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARIN_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target velmarin_backup portal-sim demo-setup
agent="$repo/$build/src/main/velmarin_backup"
"$agent" versao

scratch=$(mktemp -d /tmp/velmarin-demo.XXXXXX)
chmod 755 "$scratch"
service_pid=""
sim_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill -TERM "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  "$repo/scripts/db-servers.sh" stop "$scratch/db" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# shellcheck source=scripts/lib/loopback.sh
source "$repo/scripts/lib/loopback.sh"

say "Simulador do portal com a empresa de demonstração"
token="demo-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
cat >"$scratch/seed.json" <<JSON
{"empresas": [{"token": "$token", "nome": "Padaria Pão Quente Ltda", "cnpj": "12345678000195", "aceita": true}]}
JSON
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

say "Servidores de banco de dados (PostgreSQL e Firebird em loopback)"
"$repo/scripts/db-servers.sh" start "$scratch/db" >"$scratch/db.env" || die "os servidores de banco não iniciaram"
# shellcheck disable=SC1091
source "$scratch/db.env"
echo "PostgreSQL em $VELMARIN_TEST_PG_HOST:$VELMARIN_TEST_PG_PORT, banco $VELMARIN_TEST_PG_DB"

say "Pasta de dados da demonstração"
mkdir -p "$scratch/documentos/notas" "$scratch/destino" "$scratch/ProgramData" "$scratch/tmp" "$scratch/locks"
printf 'Contrato de fornecimento de farinha\n' >"$scratch/documentos/contrato.txt"
seq 1 20000 | sed 's/^/venda;/' >"$scratch/documentos/vendas.csv"
printf 'NF 1234 - R$ 560,00\n' >"$scratch/documentos/notas/nf-1234.txt"
new_rotina() {
  curl -fsS -X POST "$sim/rotinas" -H 'Content-Type: application/json' \
    -d "{\"token\": \"$token\", \"chave\": \"$1\", \"tipo\": \"$2\", \"nome\": \"$3\", \"horario\": \"00:00\"}" |
    json_field id
}
zip_id=$(new_rotina documentos zip_arquivos "Documentos")
pg_id=$(new_rotina vendas-pg banco_dados "Banco de vendas")
[ -n "$zip_id" ] && [ -n "$pg_id" ] || die "o simulador não criou as rotinas"
ProgramData="$scratch/ProgramData" "$repo/$build/tools/demo-setup/demo-setup" <<JSON
{"token": "$token", "pasta": "$scratch/destino",
 "rotinas": [
  {"chave": "documentos", "tipo": "zip_arquivos", "nome": "Documentos", "horario": "00:00",
   "remote_id": "$zip_id", "detalhe": {"itens": [{"tipo": "pasta", "caminho": "$scratch/documentos"}]}},
  {"chave": "vendas-pg", "tipo": "banco_dados", "motor": "postgres", "nome": "Banco de vendas", "horario": "00:00",
   "remote_id": "$pg_id", "senha": "$VELMARIN_TEST_PG_PASSWORD",
   "detalhe": {"servidor": "$VELMARIN_TEST_PG_HOST", "porta": $VELMARIN_TEST_PG_PORT, "banco": "$VELMARIN_TEST_PG_DB",
               "usuario": "$VELMARIN_TEST_PG_USER", "pg_dump": "$VELMARIN_TEST_PG_BIN/pg_dump"}}
 ]}
JSON

say "Serviço em modo console"
status_port=$(free_port)
status_url="http://127.0.0.1:$status_port/api/status"
ProgramData="$scratch/ProgramData" TMPDIR="$scratch/tmp" VELMARIN_LOCK_DIR="$scratch/locks" \
  VELMARIN_PORTAL_URL="$portal_url" VELMARIN_STATUS_ADDR="127.0.0.1:$status_port" \
  "$agent" service 2>"$scratch/service.err" &
service_pid=$!

# Follows the status API until the portal has both executions concluded.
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
  [ "$concluded" -ge 2 ] && break
  sleep 1
done
echo "execuções no portal: $execucoes"
[ "$concluded" -ge 2 ] || die "as duas execuções não foram concluídas no portal a tempo"

say "Arquivos no armazenamento do simulador"
arquivos=$(curl -fsS "$sim/arquivos")
ok=0
while IFS= read -r registro; do
  nome=$(printf '%s' "$registro" | json_field nome)
  objeto=$(printf '%s' "$registro" | json_field objeto)
  local_file=$(find "$scratch/destino" -type f -name "$nome" | head -n 1)
  if [ -n "$local_file" ] && [ -f "$objeto" ] && cmp -s "$local_file" "$objeto"; then
    printf '%s: %s bytes, idêntico ao arquivo local (sha256 %s)\n' "$nome" "$(stat -c %s "$objeto")" \
      "$(sha256sum "$objeto" | cut -c1-16)"
    ok=$((ok + 1))
  else
    printf '%s: NÃO confere com o arquivo local\n' "$nome"
  fi
done < <(printf '%s' "$arquivos" | grep -o '{[^{}]*}')
printf '%s' "$execucoes" | grep -q '"status":"falhou"' && die "uma execução falhou no portal: $execucoes"

say "Parando o serviço (SIGTERM)"
kill -TERM "$service_pid"
wait "$service_pid" || die "o serviço terminou com erro: $(cat "$scratch/service.err")"
service_pid=""
cat "$scratch/ProgramData/VelmarinBackup/service.log"

[ "$ok" -eq 2 ] || die "esperados 2 arquivos idênticos no armazenamento, conferidos $ok"
say "Demonstração concluída: os dois backups chegaram ao armazenamento do portal"
