#!/usr/bin/env bash
# Runs the page's end-to-end test: installs the pinned browser driver from the lock file
# (npm ci, into the test's build folder) and drives Debian's Chromium against the built
# executable and the portal simulator.
#
#   tests/page/run.sh VELMARIN_BACKUP_EXE PORTAL_SIM_EXE BUILD_FOLDER
set -euo pipefail

[ $# -eq 3 ] || {
  echo "usage: $0 <velmarin_backup> <portal-sim> <build-folder>" >&2
  exit 2
}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$3"
out=$(cd "$3" && pwd)
# shellcheck source=scripts/lib/require.sh
source "$here/../../scripts/lib/require.sh"
require_tools "page test" node npm /usr/bin/chromium sqlite3

# The driver is installed again only when the lock file changed.
mkdir -p "$out/npm"
if ! cmp -s "$here/package-lock.json" "$out/npm/package-lock.json" || [ ! -d "$out/npm/node_modules" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$out/npm/"
  (cd "$out/npm" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
fi

VELMARIN_BACKUP_EXE=$(realpath "$1")
PORTAL_SIM_EXE=$(realpath "$2")
export VELMARIN_BACKUP_EXE PORTAL_SIM_EXE PAGE_TEST_OUT=$out
export NODE_PATH=$out/npm/node_modules
exec node --test --test-reporter=spec "$here/painel.test.js"
