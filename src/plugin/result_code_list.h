// Every result code the plug-in defines, as one list of X(NAME, VALUE): the
// lists of the headers that define them (base/result_code.h), in the order of
// the layers. A header that defines codes of its own adds its list here.
#pragma once

#include "base/files.h"
#include "burn/boot_header.h"
#include "burn/card_magic.h"
#include "burn/plain_writers.h"
#include "burn/service_io.h"
#include "burn/sparse_walker.h"
#include "burn/sparse_writer.h"
#include "burn/verified_writers.h"
#include "burn/write_step.h"
#include "burn/writer_frame.h"
#include "context/burn_context.h"
#include "context/services.h"
#include "plugin/burn_driver.h"
#include "plugin/exports.h"
#include "script/mbr_info.h"
#include "script/script_man.h"

#define VARNEL_PLUGIN_RESULT_CODES(X) \
    VARNEL_FILES_CODES(X) \
    VARNEL_MBR_INFO_CODES(X) \
    VARNEL_SCRIPT_MAN_CODES(X) \
    VARNEL_BURN_CONTEXT_CODES(X) \
    VARNEL_SERVICES_CODES(X) \
    VARNEL_BOOT_HEADER_CODES(X) \
    VARNEL_CARD_MAGIC_CODES(X) \
    VARNEL_PLAIN_WRITERS_CODES(X) \
    VARNEL_SERVICE_IO_CODES(X) \
    VARNEL_SPARSE_WALKER_CODES(X) \
    VARNEL_SPARSE_WRITER_CODES(X) \
    VARNEL_VERIFIED_WRITERS_CODES(X) \
    VARNEL_WRITE_STEP_CODES(X) \
    VARNEL_WRITER_FRAME_CODES(X) \
    VARNEL_BURN_DRIVER_CODES(X) \
    VARNEL_EXPORTS_CODES(X)
