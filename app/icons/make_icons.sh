#!/usr/bin/env bash
# Renders the program's icons from icon.svg (run by hand after editing the artwork; the
# results are kept in the repository). Needs gdk-pixbuf's SVG loader and ImageMagick.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
render() { gdk-pixbuf-thumbnailer -s "$1" icon.svg "$2"; }
render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png
for s in 16 24 48 64 256; do render "$s" "/tmp/lumivex-icon-$s.png"; done
convert 32x32.png /tmp/lumivex-icon-{16,24,48,64,256}.png icon.ico
rm -f /tmp/lumivex-icon-*.png
