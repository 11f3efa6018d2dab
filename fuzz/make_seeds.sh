#!/usr/bin/env bash
# Writes the seed corpora of sparse_fuzz, boot_fuzz and tar_fuzz into
# fuzz/corpus/. The first byte of a sparse or boot seed is the fuzz target's
# control byte (0: the plain case); the rest is the item.
set -euo pipefail
cd "$(dirname "$0")"
mkdir -p corpus/sparse corpus/boot corpus/tar

python3 - <<'PY'
import struct

def chunk(kind, blocks, payload):
    return struct.pack('<HHII', kind, 0, blocks, 12 + len(payload)) + payload

def sparse(block_size, chunks, total_blocks):
    header = struct.pack('<IHHHHIIII', 0xED26FF3A, 1, 0, 28, 12, block_size, total_blocks,
                         len(chunks), 0)
    return header + b''.join(chunks)

raw = bytes((i * 7 + 3) & 0xFF for i in range(2048))
# Raw, fill, don't care, CRC and a last raw chunk, in blocks of 1 KiB.
image = sparse(1024, [chunk(0xCAC1, 2, raw), chunk(0xCAC2, 100, struct.pack('<I', 0xA5A5F00D)),
                      chunk(0xCAC3, 1000, b''), chunk(0xCAC4, 0, struct.pack('<I', 0x1234ABCD)),
                      chunk(0xCAC1, 1, raw[:1024])], 1103)
open('corpus/sparse/mixed-1k.simg', 'wb').write(b'\x00' + image)
# Blocks of 700 bytes: part sectors at the end of every chunk.
image = sparse(700, [chunk(0xCAC1, 2, raw[:1400]), chunk(0xCAC3, 3, b''),
                     chunk(0xCAC2, 5, b'\x01\x02\x03\x04')], 10)
open('corpus/sparse/odd-blocks.simg', 'wb').write(b'\x01' + image)

# A 1 KiB boot item whose header checksum covers all of it.
item = bytearray(bytes((i * 13) & 0xFF for i in range(1024)))
struct.pack_into('<I', item, 20, len(item))
struct.pack_into('<I', item, 224, 0)
struct.pack_into('<I', item, 12, 0x5F0A6C39)
total = sum(struct.unpack('<256I', bytes(item))) & 0xFFFFFFFF
struct.pack_into('<I', item, 12, total)
open('corpus/boot/item-1k.bin', 'wb').write(b'\x00' + bytes(item))
PY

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
