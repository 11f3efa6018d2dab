/* liblzma's build configuration for the Windows build (mingw-w64, i686),
 * written for the part of XZ Utils that varnel-burn compiles: the .xz
 * container with its CRC-32, CRC-64 and SHA-256 checks, and the LZMA1 and
 * LZMA2 filters with every match finder (the encoder's presets use hc3, hc4
 * and bt4). No branch or delta filters, no threads, no .lzma container. The
 * names are those XZ Utils' configure script would define. */
#ifndef VARNEL_LIBLZMA_CONFIG_H
#define VARNEL_LIBLZMA_CONFIG_H

/* The C99 headers mingw-w64 provides. */
#define HAVE_INTTYPES_H 1
#define HAVE_LIMITS_H 1
#define HAVE_STDBOOL_H 1
#define HAVE_STDINT_H 1
#define HAVE_STDLIB_H 1
#define HAVE_STRING_H 1
#define HAVE_STRINGS_H 1
#define HAVE__BOOL 1

/* i686: a 32-bit size_t, little-endian, and unaligned loads are cheap. */
#define SIZEOF_SIZE_T 4
#define TUKLIB_FAST_UNALIGNED_ACCESS 1

/* A static library: no symbol visibility or DLL export declarations. */
#define HAVE_VISIBILITY 0

/* Used only where the amount of memory is asked for, which is compiled out. */
#define ASSUME_RAM 128
#define TUKLIB_SYMBOL_PREFIX lzma_

/* Integrity checks of the .xz container. */
#define HAVE_CHECK_CRC32 1
#define HAVE_CHECK_CRC64 1
#define HAVE_CHECK_SHA256 1

/* Filters: LZMA1 and LZMA2, encoding and decoding. */
#define HAVE_ENCODERS 1
#define HAVE_ENCODER_LZMA1 1
#define HAVE_ENCODER_LZMA2 1
#define HAVE_DECODERS 1
#define HAVE_DECODER_LZMA1 1
#define HAVE_DECODER_LZMA2 1

/* The match finders the LZMA encoder may be asked for. */
#define HAVE_MF_HC3 1
#define HAVE_MF_HC4 1
#define HAVE_MF_BT2 1
#define HAVE_MF_BT3 1
#define HAVE_MF_BT4 1

#endif
