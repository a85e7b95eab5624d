#!/bin/sh
# The manual page renders without a single groff warning, man(1) formats it
# when man-db is there, and the usage text it quotes is the tool's own.
#
#   man_page_test.sh MAN_PAGE FRACENHANCE [REFERENCE]
set -eu
page=$1
tool=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
warnings=$(groff -ww -z -man "$page" 2>&1)
if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings" >&2
    exit 1
fi
text=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null)
if command -v man >/dev/null 2>&1; then
    text=$(MANWIDTH=80 man -l "$page" 2>&1)
    case "$text" in *"EXIT STATUS"*) ;; *) echo "man -l did not render the page" >&2; exit 1 ;; esac
fi

# Run as plain "fracenhance", the name the page's usage text shows.
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
ln -s "$tool" "$bin/fracenhance"
usage=$(PATH="$bin:$PATH" fracenhance 2>&1 || true)
case "$usage" in
    "Usage: fracenhance "*) ;;
    *) echo "fracenhance without arguments printed '$usage', not its usage" >&2; exit 1 ;;
esac
printf '%s\n' "$usage" | while IFS= read -r line; do
    case "$text" in
        *"$line"*) ;;
        *) echo "the manual page lacks the usage line '$line'" >&2; exit 1 ;;
    esac
done

# Every option of --help is in the manual page, and in the command-line
# reference when given.
PATH="$bin:$PATH" fracenhance --help | sed -n 's/^  *\(-., \)\{0,1\}\(--[a-z-]*\).*/\2/p' | while read -r option; do
    case "$text" in
        *"$option"*) ;;
        *) echo "the manual page lacks the option $option" >&2; exit 1 ;;
    esac
    if [ -n "${3:-}" ] && ! grep -q -e "$option" "$3"; then
        echo "$3 lacks the option $option" >&2
        exit 1
    fi
done
