#!/usr/bin/env bash
# Draws the application icon (a dark rounded tile with a light prompt chevron and cursor) from
# icons/icon.svg-like shapes with ImageMagick and writes every size the packaging lists.
# Run by hand after changing the artwork; the results are committed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"
base="$(mktemp --suffix=.png)"
trap 'rm -f "$base"' EXIT
convert -size 512x512 xc:none \
  -fill '#101010' -draw 'roundrectangle 16,16 495,495 96,96' \
  -fill none -stroke '#EEEEEE' -strokewidth 44 -draw 'polyline 140,150 256,256 140,362' \
  -stroke none -fill '#EEEEEE' -draw 'rectangle 290,340 390,380' \
  -define png:color-type=6 PNG32:"$base"
for size in 16 24 32 48 64 128 256 512; do
  convert "$base" -resize "${size}x${size}" -strip -define png:color-type=6 PNG32:"${size}x${size}.png"
done
# The 16 x 16 image doubles as the window icon, which is fully opaque.
convert "$base" -resize 16x16 -background '#101010' -flatten -strip -define png:color-type=6 PNG32:16x16.png
convert "$base" -resize 256x256 -strip PNG32:128x128@2x.png
convert 16x16.png 24x24.png 32x32.png 48x48.png 64x64.png 256x256.png icon.ico
# ICNS: the magic, the total length, then one PNG per type code (big-endian lengths).
python3 - <<'PY'
import struct
parts = [(b'ic07', '128x128.png'), (b'ic08', '256x256.png'), (b'ic09', '512x512.png')]
body = b''
for code, name in parts:
    data = open(name, 'rb').read()
    body += code + struct.pack('>I', len(data) + 8) + data
open('icon.icns', 'wb').write(b'icns' + struct.pack('>I', len(body) + 8) + body)
PY
