#!/usr/bin/env bash
# Renders the panel page's two pictures from their SVG sources: the product's mark as
# icon.png (128 × 128) and the maker's logo as logo.png (428 × 324), both with transparency.
#
#   scripts/make-web-images.sh MARK.svg LOGO.svg OUT_DIR
set -euo pipefail

[ $# -eq 3 ] || {
  echo "usage: $0 <mark.svg> <logo.svg> <out-dir>" >&2
  exit 2
}
# shellcheck source=scripts/lib/require.sh
source "$(dirname "$0")/lib/require.sh"
require_tools make-web-images rsvg-convert
mkdir -p "$3"
rsvg-convert -w 128 -h 128 "$1" -o "$3/icon.png"
rsvg-convert -w 428 -h 324 "$2" -o "$3/logo.png"
