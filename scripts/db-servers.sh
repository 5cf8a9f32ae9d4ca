#!/usr/bin/env bash
# Starts and stops the PostgreSQL and Firebird servers used by the dump tests
# and the demo, inside a scratch folder. `start <dir>` prints `export` lines
# describing the servers; `stop <dir>` ends them.
set -euo pipefail
cmd=${1:?start|stop}
dir=${2:?scratch folder}
case "$cmd" in
  start) : ;;  # servers are added with the dump tests
  stop) : ;;
  *) echo "usage: $0 start|stop <dir>" >&2; exit 2 ;;
esac
