#!/usr/bin/env bash
# Draws the application icon (a terminal with a prompt, on a line of three nodes) at the sizes
# the window and the tray ask for. Run once; the PNGs are committed.
set -euo pipefail
cd "$(dirname "$0")/../app/icons"

# Drawn on a 64-pixel grid and scaled per size, so that small sizes stay sharp.
for size in 16 32 48 64; do
  scale=$(awk "BEGIN { print $size / 64 }")
  convert -size "${size}x${size}" xc:none \
    -draw "scale $scale,$scale
           fill '#22324f' stroke '#a9bfdf' stroke-width 3
           roundrectangle 3,3 60,52 9,9
           fill '#071a0e' stroke none
           roundrectangle 10,10 53,44 4,4
           fill none stroke '#3cf06a' stroke-width 6 stroke-linecap round stroke-linejoin round
           polyline 18,18 28,27 18,36
           fill '#3cf06a' stroke none
           rectangle 31,33 46,38
           stroke '#f6b93b' stroke-width 4
           line 6,59 58,59
           fill '#f6b93b' stroke '#22324f' stroke-width 1.5
           circle 12,59 12,54
           circle 32,59 32,54
           circle 52,59 52,54" \
    -strip "vorntelsrv-$size.png"
done
