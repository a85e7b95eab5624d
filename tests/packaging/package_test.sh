#!/bin/sh
# Makes the Debian package with CPack into a temporary directory, checks its
# dependencies and contents, unpacks it (no root needed) and runs the tool
# from it on a sample photograph.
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
deb=$(ls "$work"/out/fracenhance_*.deb)

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libgomp1 libstb0; do
    case "$depends" in *"$lib"*) ;; *) fail "Depends '$depends' lacks $lib" ;; esac
done

dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/contents"
for f in ./usr/bin/fracenhance ./usr/share/man/man1/fracenhance.1 ./usr/lib/libfracenhance.a \
         ./usr/include/fracenhance/adaptive_order.hpp ./usr/lib/pkgconfig/fracenhance.pc \
         ./usr/lib/cmake/fracenhance/fracenhanceConfig.cmake; do
    grep -qx "$f" "$work/contents" || fail "$f missing from the package"
done
if grep -q 'kernels\|resource_limits\|file_io\|command_line' "$work/contents"; then
    fail "the package holds internal headers"
fi

dpkg-deb -x "$deb" "$work/root"
mkdir "$work/run"
(cd "$work/run" && "$work/root/usr/bin/fracenhance" "$sample" >report) || fail "the packaged tool failed"
stem=$(basename "$sample"); stem=${stem%.*}
[ -s "$work/run/${stem}_enhanced.png" ] || fail "the packaged tool wrote no ${stem}_enhanced.png"
