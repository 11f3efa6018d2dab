#!/usr/bin/env bash
# Makes a real sparse image for the tests: a folder of files (text, a run of
# zeros, a uniform run, a small file), an ext4 file system made from it with
# mkfs.ext4 -d, that file system as a sparse image by img2simg, and the
# image's expansion by simg2img, which the burned card must equal.
# Usage: ext4_sparse_fixture.sh OUT_DIR MKFS_EXT4 IMG2SIMG SIMG2IMG
set -euo pipefail
out=$1 mkfs=$2 img2simg=$3 simg2img=$4
tree="$out/tree"
rm -rf "$out"
mkdir -p "$tree/dir/sub"
seq 1 200000 > "$tree/numbers.txt"
dd if=/dev/zero of="$tree/zeros.bin" bs=4096 count=64 status=none
dd if=/dev/zero bs=4096 count=32 status=none | tr '\000' '\253' > "$tree/dir/uniform.bin"
seq 7 3 90000 | tr '\n' ' ' > "$tree/dir/sub/odd.txt"
echo "varnel" > "$tree/dir/sub/small.txt"
"$mkfs" -q -F -b 4096 -E root_owner=0:0 -d "$tree" "$out/ext4.img" 16M
"$img2simg" "$out/ext4.img" "$out/ext4.simg.tmp"
"$simg2img" "$out/ext4.simg.tmp" "$out/ext4.raw.tmp"
mv "$out/ext4.raw.tmp" "$out/ext4.raw"
mv "$out/ext4.simg.tmp" "$out/ext4.simg"
rm -rf "$tree" "$out/ext4.img"
