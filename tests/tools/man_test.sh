#!/usr/bin/env bash
# man_test.sh TOOL PAGE VERSION
#
# The manual page PAGE of the program TOOL renders with man -l without a
# warning, names VERSION in its title line, and describes every option that
# TOOL --help lists (the same spelling, as a word of the rendered page).
set -euo pipefail
tool=$1 page=$2 version=$3
fail() { echo "man_test: $(basename "$page"): $*" >&2; exit 1; }

err=$(mktemp "${TMPDIR:-/tmp}/man_test.XXXXXX")
trap 'rm -f "$err"' EXIT
rendered=$(LC_ALL=C MANWIDTH=80 man --warnings -l "$page" 2>"$err") || { cat "$err" >&2; fail "man -l failed"; }
[ ! -s "$err" ] || fail "man -l warns: $(cat "$err")"
[ -n "$rendered" ] || fail "renders empty"
head -n 1 "$page" | grep -q "^\.TH .* \"vesperlink $version\"" || fail "the title line does not name vesperlink $version"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES; do
  grep -qx "$section" <<<"$rendered" || fail "has no $section section"
done

help=$("$tool" --help) || fail "$tool --help failed"
options=$(grep -oE '(^|[^[:alnum:]-])--?[[:alpha:]][[:alnum:]-]*' <<<"$help" | grep -oE -- '--?[[:alpha:]][[:alnum:]-]*' | sort -u)
[ -n "$options" ] || fail "$tool --help lists no option"
for option in $options; do
  grep -qE -- "(^|[^[:alnum:]-])$option([^[:alnum:]-]|$)" <<<"$rendered" || fail "does not describe $option"
done
echo "man_test: $(basename "$page"): ok ($(wc -w <<<"$options") options)"
