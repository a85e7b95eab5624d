#!/bin/sh
# Makes the Debian packages with CPack into a temporary directory, checks
# their dependencies and contents, has lintian find no error in them, unpacks
# them (no root needed) and runs the tool and the Python module from them on
# a sample photograph.
#
#   package_test.sh BUILD_DIR SAMPLE_IMAGE
# CPACK names the cpack to use.
set -eu
build=$1 sample=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

"${CPACK:-cpack}" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
tool=$(ls "$work"/out/fracenhance_*.deb)
dev=$(ls "$work"/out/libfracenhance-dev_*.deb)
python=$(ls "$work"/out/python3-fracenhance_*.deb 2>/dev/null || true)

# Each package depends on what it uses: $1 the package, then the names.
needs() {
    deb=$1; shift
    depends=$(dpkg-deb -f "$deb" Depends)
    for name in "$@"; do
        case "$depends" in *"$name"*) ;; *) fail "$(basename "$deb"): Depends '$depends' lacks $name" ;; esac
    done
}
# Each package holds its files: $1 the package, then the paths.
holds() {
    deb=$1; shift
    dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/contents"
    for f in "$@"; do
        grep -qx "$f" "$work/contents" || fail "$f missing from $(basename "$deb")"
    done
}
needs "$tool" libgomp1 libstb0
holds "$tool" ./usr/bin/fracenhance ./usr/share/man/man1/fracenhance.1.gz ./usr/share/doc/fracenhance/copyright
needs "$dev" libgomp1
holds "$dev" ./usr/lib/libfracenhance.a ./usr/include/fracenhance/adaptive_order.hpp \
    ./usr/include/fracenhance/tiled.hpp ./usr/lib/pkgconfig/fracenhance.pc \
    ./usr/lib/cmake/fracenhance/fracenhanceConfig.cmake ./usr/share/doc/libfracenhance-dev/copyright
if dpkg-deb -c "$dev" | grep -q 'kernels\|resource_limits\|file_io\|command_line'; then
    fail "the development package holds internal headers"
fi
if [ -n "$python" ]; then
    needs "$python" python3-numpy python3-dask libgomp1
    holds "$python" ./usr/lib/python3/dist-packages/fracenhance/__init__.py \
        ./usr/lib/python3/dist-packages/fracenhance/dask/__main__.py ./usr/share/doc/python3-fracenhance/copyright
fi

command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup installs it)"
for deb in "$tool" "$dev" $python; do
    lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
    if grep -q '^E: ' "$work/lintian.log"; then
        cat "$work/lintian.log" >&2
        fail "lintian reports errors in $(basename "$deb")"
    fi
done

for deb in "$tool" "$dev" $python; do
    dpkg-deb -x "$deb" "$work/root"
done
mkdir "$work/run"
(cd "$work/run" && "$work/root/usr/bin/fracenhance" "$sample" >report) || fail "the packaged tool failed"
stem=$(basename "$sample"); stem=${stem%.*}
[ -s "$work/run/${stem}_enhanced.png" ] || fail "the packaged tool wrote no ${stem}_enhanced.png"
if [ -n "$python" ]; then
    PYTHONPATH="$work/root/usr/lib/python3/dist-packages" /usr/bin/python3 -c "
import sys, numpy as np, fracenhance
from PIL import Image
tool = np.asarray(Image.open(sys.argv[1]))
mine = fracenhance.enhance(np.asarray(Image.open(sys.argv[2]).convert('L')))
sys.exit(0 if np.array_equal(tool, mine) else 1)" "$work/run/${stem}_enhanced.png" "$sample" ||
        fail "the packaged Python module does not give the tool's bytes"
fi
