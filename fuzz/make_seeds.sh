#!/usr/bin/env bash
# Writes the seed corpora of sparse_fuzz, boot_fuzz and tar_fuzz into
# fuzz/corpus/ (the sparse and boot seeds, and the tar seeds no tar program
# writes, with make_seeds.cpp).
set -euo pipefail
cd "$(dirname "$0")"
mkdir -p corpus/sparse corpus/boot corpus/tar

# The sparse and boot seeds come from the plug-in's format headers.
build=${FUZZ_BUILD:-../build/fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" --target make_seeds >/dev/null
"$build/make_seeds" corpus

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/BOOT" "$work/a-folder-whose-name-is-long-enough/that-the-path-of-its-member-needs-more-than-one-hundred-characters"
printf '[process]\nversion=1\n' >"$work/cardscript.fex"
printf 'boot item' >"$work/BOOT/UBOOT_0000000000"
printf 'long' >"$work/a-folder-whose-name-is-long-enough/that-the-path-of-its-member-needs-more-than-one-hundred-characters/item"
common=(--owner=0 --group=0 --numeric-owner --mtime=@0 -b 1 -C "$work")
tar "${common[@]}" --format=ustar -cf corpus/tar/ustar.tar cardscript.fex BOOT
tar "${common[@]}" --format=pax --pax-option=delete=atime,delete=ctime -cf corpus/tar/pax.tar \
    cardscript.fex a-folder-whose-name-is-long-enough
