#!/usr/bin/env bash
# Draws the tray's pictures from their SVG sources in src/tray/icons: the three still
# clouds (blue for idle, green for a run, orange for an error) as 512 x 512 RGBA PNG, and
# the running animation as a 48 x 48 GIF of 12 frames, 80 ms each, every frame cleared to
# transparent before the next (disposal 2). The results are committed; run this again
# after changing a source.
set -euo pipefail
# shellcheck source=scripts/lib/require.sh
source "$(dirname "$0")/lib/require.sh"
require_tools make-tray-icons rsvg-convert /usr/bin/python3
cd "$(dirname "$0")/../src/tray/icons"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A white arrow up for a run, a white exclamation mark for an error, nothing for idle.
seta='<path d="M264 392 V236 M196 296 L264 228 L332 296" fill="none" stroke="#FFFFFF" stroke-width="44" stroke-linecap="round" stroke-linejoin="round"/>'
exclamacao='<path d="M264 200 V320" stroke="#FFFFFF" stroke-width="48" stroke-linecap="round"/><circle cx="264" cy="384" r="28" fill="#FFFFFF"/>'
still() {  # name top bottom mark
  sed -e "s|@TOPO@|$2|" -e "s|@BASE@|$3|" -e "s|@SINAL@|$4|" nuvem.svg.in >"$work/$1.svg"
  rsvg-convert -w 512 -h 512 -f png "$work/$1.svg" -o "$1.png"
}
still nuvem_azul '#4A9AF0' '#1559C1' ''
still nuvem_verde '#4CC46A' '#1E8A3C' "$seta"
still nuvem_erro '#FFA94D' '#E0620B' "$exclamacao"

for i in $(seq 0 11); do
  sed -e "s|@ANGULO@|$((i * 30))|" sincronizando.svg.in >"$work/quadro.svg"
  rsvg-convert -w 48 -h 48 -f png "$work/quadro.svg" -o "$work/quadro_$(printf %02d "$i").png"
done
/usr/bin/python3 - "$work" <<'PY'
import glob, sys
from PIL import Image

# Each frame keeps 255 colours of its own; index 255 is transparent. GIF has no partial
# transparency, so pixels under half opacity become transparent and the rest opaque.
frames = []
for path in sorted(glob.glob(sys.argv[1] + "/quadro_*.png")):
    rgba = Image.open(path).convert("RGBA")
    alpha = rgba.getchannel("A")
    p = rgba.convert("RGB").quantize(colors=255, dither=Image.Dither.NONE)
    p.putpalette(p.getpalette()[: 255 * 3] + [0, 0, 0])
    p.paste(255, mask=alpha.point(lambda a: 255 if a < 128 else 0))
    p.info["transparency"] = 255
    frames.append(p)
frames[0].save("nuvem_sincronizando.gif", save_all=True, append_images=frames[1:], duration=80, loop=0,
               disposal=2, transparency=255, optimize=False)
PY
