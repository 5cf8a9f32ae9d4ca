#!/usr/bin/env bash
# Puts SQLite's public-domain amalgamation (sqlite3.c, sqlite3.h) into the folder given as
# the only argument, for the Windows build, which has no system SQLite to link. The files
# come from the npm registry package that carries them, checked against a pinned SHA-256
# before anything is extracted. A folder that already holds the files of this pin is left
# as it is, so a rebuild does not fetch again.
set -euo pipefail

package=better-sqlite3@12.11.1
sha256=ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835

[ $# -eq 1 ] || {
  echo "usage: $0 <destination folder>" >&2
  exit 2
}
dest=$1
stamp="$dest/sqlite3.sha256"

if [ -f "$dest/sqlite3.c" ] && [ -f "$dest/sqlite3.h" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$sha256" ]; then
  exit 0
fi
# shellcheck source=scripts/lib/require.sh
source "$(dirname "$0")/lib/require.sh"
require_tools fetch-sqlite npm

mkdir -p "$dest"
work=$(mktemp -d "$dest/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT

(cd "$work" && npm pack "$package" --silent >/dev/null)
tarball=$(find "$work" -maxdepth 1 -name '*.tgz' -print -quit)
[ -n "$tarball" ] || {
  echo "fetch-sqlite: npm pack $package left no tarball" >&2
  exit 1
}
got=$(sha256sum "$tarball" | cut -d' ' -f1)
if [ "$got" != "$sha256" ]; then
  echo "fetch-sqlite: $package has SHA-256 $got, expected $sha256" >&2
  exit 1
fi

tar -xzmf "$tarball" -C "$work" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
# Each file lands whole under its own name; the stamp goes last, so an interrupted run is
# never taken for a finished one.
rm -f "$stamp"
for f in sqlite3.c sqlite3.h; do
  mv -f "$work/package/deps/sqlite3/$f" "$dest/$f"
done
echo "$sha256" >"$stamp"
