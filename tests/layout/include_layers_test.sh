#!/bin/sh
# Checks that every file under code/cpp includes only its own layer and the
# layers below it, so that the calls keep running one way:
#   image <- kernels <- fractional_filter <- adaptive_order <- tiled
#   image <- quality_measures
#   image <- resource_limits <- file_io
# then run_pipeline (loading, enhancing and writing one image or a batch)
# over all of those, and command_line above it. A folder missing from the table fails
# the check until it is given its place.
# Usage: include_layers_test.sh CODE_DIR   (the code/cpp folder)
set -eu
code="$1"

# The layers a file of the given layer may include.
allowed() {
    case "$1" in
    image) echo "image" ;;
    kernels) echo "image kernels" ;;
    fractional_filter) echo "image kernels fractional_filter" ;;
    adaptive_order) echo "image kernels fractional_filter adaptive_order" ;;
    tiled) echo "image kernels fractional_filter adaptive_order tiled" ;;
    quality_measures) echo "image quality_measures" ;;
    resource_limits) echo "image resource_limits" ;;
    file_io) echo "image resource_limits file_io" ;;
    run_pipeline) echo "image kernels fractional_filter adaptive_order tiled quality_measures resource_limits file_io run_pipeline" ;;
    command_line) echo "image kernels fractional_filter adaptive_order tiled quality_measures resource_limits file_io run_pipeline command_line" ;;
    *) return 1 ;;
    esac
}

# The layer an included name belongs to: <fracenhance/x.hpp> to the folder
# holding include/fracenhance/x.hpp, "layer/x.hpp" to that folder; nothing
# for a header that is not ours.
layer_of() {
    case "$1" in
    fracenhance/*)
        for public in "$code"/*/include/"$1"; do
            [ -f "$public" ] || { echo "?"; return; }
            public="${public#"$code"/}"
            echo "${public%%/*}"
            return
        done ;;
    */*)
        if [ -d "$code/${1%%/*}" ]; then echo "${1%%/*}"; fi ;;
    esac
}

status=0
files=$(find "$code" -name '*.hpp' -o -name '*.cpp' | sort)
[ -n "$files" ] || { echo "no sources under $code"; exit 1; }
for file in $files; do
    relative="${file#"$code"/}"
    layer="${relative%%/*}"
    if ! may=$(allowed "$layer"); then
        echo "$relative: the folder $layer has no place in the layers"
        status=1
        continue
    fi
    for name in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]\([^>"]*\)[>"].*/\1/p' "$file"); do
        target=$(layer_of "$name")
        [ -n "$target" ] || continue
        if [ "$target" = "?" ]; then
            echo "$relative includes $name, which is no public header here"
            status=1
            continue
        fi
        case " $may " in
        *" $target "*) ;;
        *)
            echo "$relative includes $name: $layer may only include $may"
            status=1 ;;
        esac
    done
done
exit $status
