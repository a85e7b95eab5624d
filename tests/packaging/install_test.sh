#!/bin/sh
# Installs the build into a temporary prefix and builds the consumer program
# against the installed files only, once through find_package and once
# through pkg-config. Both must print what the same program built inside the
# tree prints, and the installed tool must run.
#
#   install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR IN_TREE_CONSUMER SAMPLE_IMAGE
# CMAKE and CXX name the cmake and the compiler to use.
set -eu
build=$1 consumer_src=$2 in_tree=$3 sample=$4
cmake=${CMAKE:-cmake} cxx=${CXX:-c++}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install test: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

for f in bin/fracenhance share/man/man1/fracenhance.1.gz; do
    [ -f "$prefix/$f" ] || fail "$f not installed"
done
headers=$(cd "$prefix/include/fracenhance" && ls | tr '\n' ' ')
[ "$headers" = "adaptive_order.hpp fractional_filter.hpp image.hpp quality_measures.hpp tiled.hpp " ] ||
    fail "installed headers are '$headers', not exactly the public ones"

expected=$("$in_tree")

# The prefix is the only place to find the package: nothing from the build
# tree or the user's package registry may leak in.
"$cmake" -S "$consumer_src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
"$cmake" --build "$work/cmake-build" >/dev/null
got=$("$work/cmake-build/consumer")
[ "$got" = "$expected" ] || fail "find_package consumer printed '$got', expected '$expected'"

pc_dir=$(dirname "$(find "$prefix" -name fracenhance.pc)")
flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs fracenhance)
# shellcheck disable=SC2086 # the flags are words
"$cxx" -std=c++17 "$consumer_src/main.cpp" $flags -o "$work/pc-consumer"
got=$("$work/pc-consumer")
[ "$got" = "$expected" ] || fail "pkg-config consumer printed '$got', expected '$expected'"

# The installed tool, from a directory of its own: the output lands there.
mkdir "$work/run"
(cd "$work/run" && "$prefix/bin/fracenhance" "$sample" 0.5 >report) || fail "installed fracenhance failed"
[ "$(wc -l <"$work/run/report")" -eq 6 ] || fail "installed fracenhance printed $(wc -l <"$work/run/report") lines, not six"
stem=$(basename "$sample"); stem=${stem%.*}
[ -s "$work/run/${stem}_enhanced.png" ] || fail "installed fracenhance wrote no ${stem}_enhanced.png"
