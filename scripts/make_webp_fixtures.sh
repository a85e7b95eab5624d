#!/bin/sh
# Writes the WebP fixtures of tests/fixtures/webp from the small picture of
# the TIFF fixtures (tests/fixtures/tiff/rgb8.png, rgba8.png), each beside a
# PNG of what libwebp decodes it to: lossless and lossy, with and without
# alpha, an animation whose first frame is the RGB picture, and a file cut
# short. Needs cwebp, dwebp and img2webp (Debian's webp).
# Usage: make_webp_fixtures.sh DIR
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
pictures=$here/tests/fixtures/tiff
out=$1
mkdir -p "$out"
# -exact keeps the colours under transparent pixels, which the grey keeps.
cwebp -quiet -lossless -exact "$pictures/rgb8.png" -o "$out/lossless.webp"
cwebp -quiet -lossless -exact "$pictures/rgba8.png" -o "$out/lossless_alpha.webp"
cwebp -quiet -q 80 "$pictures/rgb8.png" -o "$out/lossy.webp"
cwebp -quiet -q 80 -alpha_q 100 "$pictures/rgba8.png" -o "$out/lossy_alpha.webp"
img2webp -lossless "$pictures/rgb8.png" -d 100 "$pictures/rgba8.png" -o "$out/animated.webp" >/dev/null
for name in lossy lossy_alpha; do
    dwebp -quiet "$out/$name.webp" -o "$out/$name.png"
done
head -c 100 "$out/lossy.webp" >"$out/truncated.webp"
