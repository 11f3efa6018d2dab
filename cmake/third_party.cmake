# The C libraries the Windows build compiles from source, each as a static
# library: SQLite (varnel_sqlite), zstd (varnel_zstd) and liblzma
# (varnel_lzma). Their sources come from npm packages pinned in
# scripts/NAME.pin, which scripts/fetch-NAME puts under build/third_party;
# the Linux builds link Debian's packages instead.

# Sets OUT_DIR to build/third_party/PACKAGE-VERSION of scripts/NAME.pin,
# running scripts/fetch-NAME first unless the folder holds FILES taken from
# the pinned archive (fetch-NAME notes the archive's SHA-256 there).
function(varnel_third_party name out_dir)
  set(pin ${PROJECT_SOURCE_DIR}/scripts/${name}.pin)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pin})
  file(STRINGS ${pin} lines REGEX "^(package|version|sha256)=")
  foreach(key package version sha256)
    string(REGEX REPLACE ".*${key}=([^;]*).*" "\\1" ${key} "${lines}")
  endforeach()
  set(dir ${PROJECT_SOURCE_DIR}/build/third_party/${package}-${version})
  set(from "")
  if(EXISTS ${dir}/archive.sha256)
    file(STRINGS ${dir}/archive.sha256 from LIMIT_COUNT 1)
  endif()
  set(complete TRUE)
  foreach(file ${ARGN})
    if(NOT EXISTS ${dir}/${file})
      set(complete FALSE)
    endif()
  endforeach()
  if(NOT from STREQUAL sha256 OR NOT complete)
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-${name} RESULT_VARIABLE fetched)
    if(NOT fetched EQUAL 0)
      message(FATAL_ERROR "No ${name} sources from the archive pinned in scripts/${name}.pin: "
                          "scripts/fetch-${name} failed (it needs npm: scripts/setup windows installs it)")
    endif()
  endif()
  set(${out_dir} ${dir} PARENT_SCOPE)
endfunction()

# SQLite for the burn history. Threads of one process each use their own
# connection; no extensions are loaded. -O1 keeps the build of this one large
# file short.
varnel_third_party(sqlite VARNEL_SQLITE_DIR sqlite3.c sqlite3.h)
add_library(varnel_sqlite STATIC ${VARNEL_SQLITE_DIR}/sqlite3.c)
target_include_directories(varnel_sqlite SYSTEM PUBLIC ${VARNEL_SQLITE_DIR})
target_compile_definitions(varnel_sqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION
                           SQLITE_DQS=0 SQLITE_DEFAULT_MEMSTATUS=0)
target_compile_options(varnel_sqlite PRIVATE -O1 -w)

# zstd: the compressor and the decompressor with what they share; no legacy
# formats, no dictionary builder, no worker threads.
varnel_third_party(zstd VARNEL_ZSTD_DIR lib/zstd.h lib/decompress/zstd_decompress.c)
set(VARNEL_ZSTD_LIB ${VARNEL_ZSTD_DIR}/lib)
add_library(varnel_zstd STATIC
  ${VARNEL_ZSTD_LIB}/common/debug.c
  ${VARNEL_ZSTD_LIB}/common/entropy_common.c
  ${VARNEL_ZSTD_LIB}/common/error_private.c
  ${VARNEL_ZSTD_LIB}/common/fse_decompress.c
  ${VARNEL_ZSTD_LIB}/common/xxhash.c
  ${VARNEL_ZSTD_LIB}/common/zstd_common.c
  ${VARNEL_ZSTD_LIB}/compress/fse_compress.c
  ${VARNEL_ZSTD_LIB}/compress/hist.c
  ${VARNEL_ZSTD_LIB}/compress/huf_compress.c
  ${VARNEL_ZSTD_LIB}/compress/zstd_compress.c
  ${VARNEL_ZSTD_LIB}/compress/zstd_compress_literals.c
  ${VARNEL_ZSTD_LIB}/compress/zstd_compress_sequences.c
  ${VARNEL_ZSTD_LIB}/compress/zstd_compress_superblock.c
  ${VARNEL_ZSTD_LIB}/compress/zstd_double_fast.c
  ${VARNEL_ZSTD_LIB}/compress/zstd_fast.c
  ${VARNEL_ZSTD_LIB}/compress/zstd_lazy.c
  ${VARNEL_ZSTD_LIB}/compress/zstd_ldm.c
  ${VARNEL_ZSTD_LIB}/compress/zstd_opt.c
  ${VARNEL_ZSTD_LIB}/compress/zstd_preSplit.c
  ${VARNEL_ZSTD_LIB}/decompress/huf_decompress.c
  ${VARNEL_ZSTD_LIB}/decompress/zstd_ddict.c
  ${VARNEL_ZSTD_LIB}/decompress/zstd_decompress.c
  ${VARNEL_ZSTD_LIB}/decompress/zstd_decompress_block.c)
target_include_directories(varnel_zstd SYSTEM PUBLIC ${VARNEL_ZSTD_LIB})
target_compile_definitions(varnel_zstd PRIVATE ZSTD_LEGACY_SUPPORT=0 ZSTD_DISABLE_ASM=1)
target_compile_options(varnel_zstd PRIVATE -O2 -w)

# liblzma: the .xz container with its CRC-32, CRC-64 and SHA-256 checks and
# the LZMA1/LZMA2 filters, configured by cmake/liblzma/config.h. Compiled with
# LZMA_API_STATIC, and so are its users, so that lzma.h declares no DLL imports.
varnel_third_party(xz VARNEL_XZ_DIR src/liblzma/api/lzma.h src/common/sysdefs.h)
set(VARNEL_LZMA_SRC ${VARNEL_XZ_DIR}/src/liblzma)
add_library(varnel_lzma STATIC
  ${VARNEL_LZMA_SRC}/check/check.c
  ${VARNEL_LZMA_SRC}/check/crc32_fast.c
  ${VARNEL_LZMA_SRC}/check/crc32_table.c
  ${VARNEL_LZMA_SRC}/check/crc64_fast.c
  ${VARNEL_LZMA_SRC}/check/crc64_table.c
  ${VARNEL_LZMA_SRC}/check/sha256.c
  ${VARNEL_LZMA_SRC}/common/block_buffer_decoder.c
  ${VARNEL_LZMA_SRC}/common/block_buffer_encoder.c
  ${VARNEL_LZMA_SRC}/common/block_decoder.c
  ${VARNEL_LZMA_SRC}/common/block_encoder.c
  ${VARNEL_LZMA_SRC}/common/block_header_decoder.c
  ${VARNEL_LZMA_SRC}/common/block_header_encoder.c
  ${VARNEL_LZMA_SRC}/common/block_util.c
  ${VARNEL_LZMA_SRC}/common/common.c
  ${VARNEL_LZMA_SRC}/common/easy_encoder.c
  ${VARNEL_LZMA_SRC}/common/easy_preset.c
  ${VARNEL_LZMA_SRC}/common/filter_common.c
  ${VARNEL_LZMA_SRC}/common/filter_decoder.c
  ${VARNEL_LZMA_SRC}/common/filter_encoder.c
  ${VARNEL_LZMA_SRC}/common/filter_flags_decoder.c
  ${VARNEL_LZMA_SRC}/common/filter_flags_encoder.c
  ${VARNEL_LZMA_SRC}/common/index.c
  ${VARNEL_LZMA_SRC}/common/index_decoder.c
  ${VARNEL_LZMA_SRC}/common/index_encoder.c
  ${VARNEL_LZMA_SRC}/common/index_hash.c
  ${VARNEL_LZMA_SRC}/common/stream_decoder.c
  ${VARNEL_LZMA_SRC}/common/stream_encoder.c
  ${VARNEL_LZMA_SRC}/common/stream_flags_common.c
  ${VARNEL_LZMA_SRC}/common/stream_flags_decoder.c
  ${VARNEL_LZMA_SRC}/common/stream_flags_encoder.c
  ${VARNEL_LZMA_SRC}/common/vli_decoder.c
  ${VARNEL_LZMA_SRC}/common/vli_encoder.c
  ${VARNEL_LZMA_SRC}/common/vli_size.c
  ${VARNEL_LZMA_SRC}/lz/lz_decoder.c
  ${VARNEL_LZMA_SRC}/lz/lz_encoder.c
  ${VARNEL_LZMA_SRC}/lz/lz_encoder_mf.c
  ${VARNEL_LZMA_SRC}/lzma/fastpos_table.c
  ${VARNEL_LZMA_SRC}/lzma/lzma2_decoder.c
  ${VARNEL_LZMA_SRC}/lzma/lzma2_encoder.c
  ${VARNEL_LZMA_SRC}/lzma/lzma_decoder.c
  ${VARNEL_LZMA_SRC}/lzma/lzma_encoder.c
  ${VARNEL_LZMA_SRC}/lzma/lzma_encoder_optimum_fast.c
  ${VARNEL_LZMA_SRC}/lzma/lzma_encoder_optimum_normal.c
  ${VARNEL_LZMA_SRC}/lzma/lzma_encoder_presets.c
  ${VARNEL_LZMA_SRC}/rangecoder/price_table.c)
target_include_directories(varnel_lzma SYSTEM PUBLIC ${VARNEL_LZMA_SRC}/api)
target_include_directories(varnel_lzma PRIVATE
  ${PROJECT_SOURCE_DIR}/cmake/liblzma ${VARNEL_XZ_DIR}/src/common
  ${VARNEL_LZMA_SRC}/common ${VARNEL_LZMA_SRC}/check ${VARNEL_LZMA_SRC}/lz
  ${VARNEL_LZMA_SRC}/lzma ${VARNEL_LZMA_SRC}/rangecoder
  # The filter tables include the branch and delta filters' headers, though
  # none of those filters is compiled.
  ${VARNEL_LZMA_SRC}/simple ${VARNEL_LZMA_SRC}/delta)
target_compile_definitions(varnel_lzma PUBLIC LZMA_API_STATIC PRIVATE HAVE_CONFIG_H)
target_compile_options(varnel_lzma PRIVATE -O2 -w)
