#!/bin/sh
# The manual page renders without a single groff warning, and man(1)
# formats it when man-db is there.
#
#   man_page_test.sh MAN_PAGE
set -eu
page=$1
warnings=$(groff -ww -z -man "$page" 2>&1)
if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings" >&2
    exit 1
fi
if command -v man >/dev/null 2>&1; then
    text=$(MANWIDTH=80 man -l "$page" 2>&1)
    case "$text" in *"EXIT STATUS"*) ;; *) echo "man -l did not render the page" >&2; exit 1 ;; esac
fi
