#!/usr/bin/env bash
# Plants one include line in a scratch copy of the tree and checks that
# scripts/check-includes judges it as expected.
# Usage: planted_include.sh SOURCE_ROOT PLANTED_FILE HEADER (caught FOLDER | allowed)
set -euo pipefail
src=$1 planted=$2 header=$3 verdict=$4 folder=${5:-}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Links, not copies: the planted file is new, so the checkout is untouched.
for top in include platform common driver client modules service uilib domain console shells tools; do
    cp -al "$src/$top" "$scratch/$top" 2>/dev/null || cp -r "$src/$top" "$scratch/$top"
done
mkdir -p "$scratch/scripts"
cp "$src/scripts/check-includes" "$scratch/scripts/"
printf '#include "%s"\n' "$header" >"$scratch/$planted"

status=0
output=$("$scratch/scripts/check-includes" "$scratch") || status=$?
expected="$planted:1: $header (in $folder/"
case $verdict in
caught)
    if [ "$status" -ne 1 ] || [[ $output != *"$expected"* ]]; then
        printf 'expected "%s" to be caught (exit 1, a line starting "%s"); exit %s, output:\n%s\n' \
            "$planted" "$expected" "$status" "$output"
        exit 1
    fi
    # Only the planted line: the tree itself keeps the rule.
    if [ "$(printf '%s\n' "$output" | wc -l)" -ne 1 ]; then
        printf 'more than the planted line was reported:\n%s\n' "$output"
        exit 1
    fi ;;
allowed)
    if [ "$status" -ne 0 ]; then
        printf 'expected "%s" to pass; exit %s, output:\n%s\n' "$planted" "$status" "$output"
        exit 1
    fi ;;
esac
