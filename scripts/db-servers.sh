#!/usr/bin/env bash
# Starts and stops the PostgreSQL and Firebird servers used by the dump tests
# and the demo, inside a scratch folder, listening on 127.0.0.1 only.
#
#   db-servers.sh start <dir>   starts both servers (fixture databases included)
#                               and prints `export NAME=value` lines on stdout;
#                               when they already run from <dir>, prints the
#                               same lines again
#   db-servers.sh stop <dir>    ends both servers
#
# Run as root on a fresh machine, PostgreSQL runs as the `postgres` user (it
# refuses root) and <dir> is made traversable for it; as an ordinary user both
# servers run as that user. Progress and errors go to stderr.
set -euo pipefail

cmd=${1:?usage: db-servers.sh start|stop <dir>}
dir=${2:?usage: db-servers.sh start|stop <dir>}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# The newest PostgreSQL server installed, whatever its major version.
newest_pg_bin() {
  local found
  found=$(find /usr/lib/postgresql -mindepth 3 -maxdepth 3 -path '*/bin/initdb' 2>/dev/null | sort -V | tail -n 1)
  [ -n "$found" ] && dirname "$found"
}
pg_bin=${VELMARIN_PG_BIN:-$(newest_pg_bin || true)}
fb_server=/usr/sbin/firebird
isql=/usr/bin/isql-fb
table=clientes
pg_rows=1500
fb_rows=1200
state="$dir/servers.env"

log() { echo "db-servers: $*" >&2; }
die() {
  log "$*"
  exit 1
}

is_root() { [ "$(id -u)" -eq 0 ]; }

as_postgres() {
  if is_root; then runuser -u postgres -- "$@"; else "$@"; fi
}

# Something answers on the loopback port.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$((20000 + RANDOM % 40000))
    if ! port_open "$p"; then
      echo "$p"
      return
    fi
  done
  die "no free port found"
}

new_secret() { od -An -N12 -tx1 /dev/urandom | tr -d ' \n'; }

firebird_root() {
  local r
  for r in /usr/lib/*/firebird/3.0; do
    [ -d "$r/plugins" ] && { echo "$r"; return; }
  done
  die "Firebird 3 server files not found (firebird3.0-server)"
}

find_gbak() {
  local g
  for g in /usr/bin/gbak /opt/firebird*/bin/gbak; do
    [ -x "$g" ] && { echo "$g"; return; }
  done
  die "gbak not found (firebird3.0-utils)"
}

pg_running() { [ -f "$dir/pg/data/postmaster.pid" ] && as_postgres "$pg_bin/pg_ctl" -D "$dir/pg/data" status >/dev/null 2>&1; }

fb_running() { [ -f "$dir/fb/server.pid" ] && kill -0 "$(cat "$dir/fb/server.pid")" 2>/dev/null; }

start_postgres() {
  local pg="$dir/pg" port=$1 password=$2
  rm -rf "$pg"
  mkdir -p "$pg"
  if is_root; then
    chown postgres: "$pg"
    chmod o+x "$dir"
  fi
  log "PostgreSQL: initdb in $pg/data"
  as_postgres "$pg_bin/initdb" -D "$pg/data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
    -E UTF8 --locale=C.UTF-8 -N >"$dir/initdb.log" 2>&1 || die "initdb failed: $(tail -5 "$dir/initdb.log")"
  log "PostgreSQL: starting on 127.0.0.1:$port"
  as_postgres "$pg_bin/pg_ctl" -D "$pg/data" -l "$pg/server.log" -w -t 30 \
    -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$pg -c fsync=off" \
    start >&2 || die "PostgreSQL did not start: $(tail -5 "$pg/server.log")"
  as_postgres "$pg_bin/psql" -h "$pg" -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 -q >&2 <<SQL
create role velmarin login createdb password '$password';
create database velmarin owner velmarin;
\\c velmarin
set role velmarin;
create table $table (id integer primary key, nome text not null);
insert into $table select i, 'Cliente ' || i from generate_series(1, $pg_rows) i;
SQL
}

start_firebird() {
  local fb="$dir/fb" port=$1 password=$2 root
  root=$(firebird_root)
  rm -rf "$fb"
  mkdir -p "$fb/lock"
  # A private Firebird root: the packaged plugins and messages, our own
  # configuration, security database and lock folder.
  for x in intl plugins UDF lib firebird.msg plugins.conf; do
    ln -s "$root/$x" "$fb/$x"
  done
  cat >"$fb/firebird.conf" <<CONF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
AuthServer = Srp
UserManager = Srp
ServerMode = Super
SecurityDatabase = $fb/security3.fdb
CONF
  echo "security.db = $fb/security3.fdb" >"$fb/databases.conf"
  export FIREBIRD="$fb" FIREBIRD_LOCK="$fb/lock"
  log "Firebird: security database and fixture in $fb"
  "$isql" -q -user SYSDBA >&2 <<SQL
create database '$fb/security3.fdb';
create or alter user SYSDBA password '$password' using plugin Srp;
commit;
SQL
  "$isql" -q -user SYSDBA >&2 <<SQL
create database '$fb/velmarin.fdb';
create table $table (id integer not null primary key, nome varchar(60) not null);
commit;
set term ^;
execute block as declare i integer = 1; begin
  while (i <= $fb_rows) do begin insert into $table values (:i, 'Cliente ' || :i); i = i + 1; end
end^
set term ;^
commit;
SQL
  log "Firebird: starting on 127.0.0.1:$port"
  setsid "$fb_server" </dev/null >"$fb/server.log" 2>&1 &
  echo $! >"$fb/server.pid"
  unset FIREBIRD FIREBIRD_LOCK
  for _ in $(seq 1 100); do
    port_open "$port" && return
    fb_running || die "Firebird ended: $(tail -5 "$fb/server.log")"
    sleep 0.1
  done
  die "Firebird did not open port $port"
}

stop_servers() {
  if [ -f "$dir/pg/data/postmaster.pid" ]; then
    as_postgres "$pg_bin/pg_ctl" -D "$dir/pg/data" stop -m fast -w -t 20 >&2 || true
  fi
  if fb_running; then
    local pid
    pid=$(cat "$dir/fb/server.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/fb/server.pid" "$state"
}

start_servers() {
  if [ -f "$state" ] && pg_running && fb_running; then
    cat "$state"
    return
  fi
  stop_servers
  [ -x "$pg_bin/initdb" ] || die "PostgreSQL server not found in $pg_bin"
  [ -x "$fb_server" ] || die "Firebird server not found at $fb_server"
  local pg_port fb_port pg_password fb_password gbak
  pg_port=$(free_port)
  fb_port=$(free_port)
  while [ "$fb_port" = "$pg_port" ]; do fb_port=$(free_port); done
  pg_password=$(new_secret)
  fb_password=$(new_secret)
  gbak=$(find_gbak)
  start_postgres "$pg_port" "$pg_password"
  start_firebird "$fb_port" "$fb_password"
  {
    printf 'export %s=%q\n' \
      VELMARIN_TEST_PG_HOST 127.0.0.1 \
      VELMARIN_TEST_PG_PORT "$pg_port" \
      VELMARIN_TEST_PG_USER velmarin \
      VELMARIN_TEST_PG_PASSWORD "$pg_password" \
      VELMARIN_TEST_PG_DB velmarin \
      VELMARIN_TEST_PG_BIN "$pg_bin" \
      VELMARIN_TEST_PG_TABLE "$table" \
      VELMARIN_TEST_PG_ROWS "$pg_rows" \
      VELMARIN_TEST_FB_HOST 127.0.0.1 \
      VELMARIN_TEST_FB_PORT "$fb_port" \
      VELMARIN_TEST_FB_USER SYSDBA \
      VELMARIN_TEST_FB_PASSWORD "$fb_password" \
      VELMARIN_TEST_FB_DB "$dir/fb/velmarin.fdb" \
      VELMARIN_TEST_FB_GBAK "$gbak" \
      VELMARIN_TEST_FB_ISQL "$isql" \
      VELMARIN_TEST_FB_TABLE "$table" \
      VELMARIN_TEST_FB_ROWS "$fb_rows"
  } >"$state.tmp"
  mv "$state.tmp" "$state"
  cat "$state"
}

case "$cmd" in
  start) start_servers ;;
  stop) stop_servers ;;
  *)
    echo "usage: $0 start|stop <dir>" >&2
    exit 2
    ;;
esac
