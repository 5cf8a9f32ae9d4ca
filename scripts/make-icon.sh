#!/usr/bin/env bash
# Renders the application's mark (an SVG) into a Windows icon file holding the sizes that
# Windows and Explorer ask for: 16, 24, 32, 48 and 64 pixels as 32-bit images and 256 pixels
# as PNG, as icons of that size are stored.
#
#   scripts/make-icon.sh MARK.svg OUT.ico
set -euo pipefail

[ $# -eq 2 ] || {
  echo "usage: $0 <mark.svg> <out.ico>" >&2
  exit 2
}
svg=$1
out=$2
# shellcheck source=scripts/lib/require.sh
source "$(dirname "$0")/lib/require.sh"
require_tools make-icon rsvg-convert icotool

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
images=()
for size in 16 24 32 48 64; do
  rsvg-convert -w "$size" -h "$size" "$svg" -o "$work/$size.png"
  images+=("$work/$size.png")
done
rsvg-convert -w 256 -h 256 "$svg" -o "$work/256.png"
icotool --create --output="$work/icon.ico" "${images[@]}" --raw="$work/256.png"
mv -f "$work/icon.ico" "$out"
