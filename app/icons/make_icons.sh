#!/usr/bin/env bash
# Renders the program's icons from icon.svg (run by hand after editing the artwork; the
# results are kept in the repository). Needs gdk-pixbuf's SVG loader, ImageMagick and python3.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
render() { gdk-pixbuf-thumbnailer -s "$1" icon.svg "$2"; }
render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png
for s in 16 24 48 64 256; do render "$s" "/tmp/lumivex-icon-$s.png"; done
convert 32x32.png /tmp/lumivex-icon-{16,24,48,64,256}.png icon.ico
# icon.icns: the "icns" container of PNG entries (icp5 32 px, ic07 128 px, ic08 256 px).
python3 - <<'PY'
import struct
entries = [(b"icp5", "32x32.png"), (b"ic07", "128x128.png"), (b"ic08", "128x128@2x.png")]
body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data
                for kind, data in ((k, open(f, "rb").read()) for k, f in entries))
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", 8 + len(body)) + body)
PY
rm -f /tmp/lumivex-icon-*.png
