#include "session/result_codes.h"

#include "plugin/result_code_list.h"
#include "services/disk_service.h"

namespace varnel::host {
namespace {

// An entry of the plug-in, of the host, and of a value two plug-in constants share.
#define VARNEL_PLUGIN_CODE(constant, meaning) {constant, CodeSource::kPlugin, #constant, meaning}
#define VARNEL_HOST_CODE(constant, meaning) {constant, CodeSource::kHost, #constant, meaning}
#define VARNEL_SHARED_CODE(first, second, meaning) \
    {first, CodeSource::kPlugin, #first " " #second, meaning}

static_assert(kErrQueryInterfaceMismatch == kErrMbr311PartitionIndex);
static_assert(kErrValidateNoContext == kErrMbr411DownloadPartitionIndex);

// Words the meanings share:
// - the image file: the firmware file itself, which product-mode scripts
//   write as a step ("IMG File") after the first partition;
// - the data file: thisdata.fex beside the burn context's base path (for
//   varnel-burn the firmware's member, or the one in --data-dir);
// - an item: a member main/sub of the firmware archive that a step names
//   (script sections by main and sub, partition steps as RFSFAT16 and the
//   dlinfo.fex item name, the MBR step as 12345678/1234567890___mbr);
// - the CRC pass: after every step is written, the CRC of every step's
//   source is taken for the index record at sector 14; a failure there
//   leaves every step on the card and no index record.
constexpr ResultCode kCodes[] = {
    VARNEL_PLUGIN_CODE(kErrScriptVersion,
        "the burn script's [process] version is not 300 (box \"Image error, use new version image "
        "file!\"): the firmware was packed for another burner version; use one packed for version 300"),
    VARNEL_SHARED_CODE(kErrQueryInterfaceMismatch, kErrMbr311PartitionIndex,
        "two meanings: QueryInterface was asked about another plug-in type than this one's (the host "
        "wants a different kind of plug-in: give it the right one); or, inside the script reader, a "
        "partition entry past the 15 of a version-311 mbr.fex was asked for, which never ends a burn"),
    VARNEL_PLUGIN_CODE(kErrScriptNoArgument,
        "plug-in fault: the script reader was called without its record or the script's path; report it"),
    VARNEL_PLUGIN_CODE(kErrScriptNoFile,
        "the burn script cardscript.fex cannot be opened at the path the host gave (the host's working "
        "folder was removed or cannot be read); burn again"),
    VARNEL_PLUGIN_CODE(kErrScriptNoTables,
        "the partition tables beside the burn script cannot be used: mbr.fex is missing, shorter than "
        "16 bytes or names neither table version (softw311, softw411), or dlinfo.fex cannot be opened; "
        "repack the firmware with both tables"),
    VARNEL_PLUGIN_CODE(kErrMbr311DownloadItemIndex,
        "inside the script reader: a download entry past the 15 of a version-311 dlinfo.fex was asked "
        "for its item name; the reader stops at the table's end, so no burn ends with it"),
    VARNEL_PLUGIN_CODE(kErrMbr311DownloadPartitionIndex,
        "inside the script reader: a download entry past the 15 of a version-311 dlinfo.fex was asked "
        "for its partition name; never the end of a burn"),
    VARNEL_PLUGIN_CODE(kErrMbr411PartitionIndex,
        "inside the script reader: a partition entry past the 120 of a version-411 mbr.fex was asked "
        "for; never the end of a burn"),
    VARNEL_PLUGIN_CODE(kErrScriptNoMemory,
        "no memory for the steps of the burn script; close other programs and burn again"),
    VARNEL_PLUGIN_CODE(kErrMbr411DownloadItemIndex,
        "inside the script reader: a download entry past the 120 of a version-411 dlinfo.fex was asked "
        "for its item name; never the end of a burn"),
    VARNEL_SHARED_CODE(kErrValidateNoContext, kErrMbr411DownloadPartitionIndex,
        "two meanings: the host called the burn without a burn context (box \"Invalid Parameter!\"; a "
        "fault of the host program); or, inside the script reader, a download entry past the 120 of a "
        "version-411 dlinfo.fex was asked for its partition name, which never ends a burn"),
    VARNEL_PLUGIN_CODE(kErrValidateHeader,
        "the burn context's version, size or magic is not 256, 1100 and \"card\" (box \"Invalid "
        "Parameter!\"): the host program was made for another plug-in interface"),
    VARNEL_PLUGIN_CODE(kErrValidateImageMissing,
        "the firmware file named in the burn context cannot be opened (box \"File (...) NOT Exist !\"); "
        "check the firmware's path and that it can be read"),
    VARNEL_PLUGIN_CODE(kErrIsValidImageNoContext,
        "plug-in fault: the image check was called without a burn context; never the end of a burn "
        "that had one"),
    VARNEL_PLUGIN_CODE(kErrInterfaceNoContext,
        "plug-in fault: the service check was called without a burn context; never the end of a burn "
        "that had one"),
    VARNEL_PLUGIN_CODE(kErrInterfaceMissing,
        "the host does not list one of the five services the plug-in needs (box \"Invalid "
        "Parameter!\"; the debug line names its position): a fault of the host program"),
    VARNEL_PLUGIN_CODE(kErrFileNullPath,
        "inside the plug-in: a file check without a path; the burn reports 302 or 73 instead, so no "
        "burn ends with it"),
    VARNEL_PLUGIN_CODE(kErrFileCannotOpen,
        "inside the plug-in: a file that cannot be opened; the burn reports 302 (the firmware) or 73 "
        "(the burn script) instead, so no burn ends with it"),
    VARNEL_PLUGIN_CODE(kErrParseNoContext,
        "plug-in fault: the script stage was called without a burn context; never the end of a burn "
        "that had one"),
    VARNEL_PLUGIN_CODE(kErrParseNoMemory,
        "no memory for the parsed script's record; close other programs and burn again"),
    VARNEL_PLUGIN_CODE(kErrFreeScriptNoContext,
        "plug-in fault: the script was released without a burn context; never the end of a burn that "
        "had one"),
    VARNEL_PLUGIN_CODE(kErrStepsNoContext,
        "plug-in fault: the steps stage was called without a burn context; never the end of a burn "
        "that had one"),
    VARNEL_PLUGIN_CODE(kErrStepsNoScript,
        "plug-in fault: the steps began with no parsed script in the burn context (the host changed "
        "the context during the burn?); report it"),
    VARNEL_PLUGIN_CODE(kErrStepsNoArchive,
        "the host lists the image archive service without its table, so no item can be read: a fault "
        "of the host program; nothing was written"),
    VARNEL_PLUGIN_CODE(kErrStepsOpenImage,
        "the host's archive service cannot open the firmware (it was changed, removed or damaged after "
        "the burn began); nothing was written; check the firmware and burn again"),
    VARNEL_PLUGIN_CODE(kErrStepsOverlap,
        "a step starts before the previous one ends, by its recorded length or by what it wrote (line "
        "\"Burn ([...] strar pos = N sec)Error.\"): check the start values in cardscript.fex and "
        "mbr.fex, and that the previous item fits in front of the next start"),
    VARNEL_PLUGIN_CODE(kErrMagicNoContext,
        "plug-in fault: the index record stage was called without a burn context; never the end of a "
        "burn that had one"),
    VARNEL_PLUGIN_CODE(kErrMagicNoScript,
        "plug-in fault: the index record stage found no parsed script; every step is written, the "
        "index record is not; report it"),
    VARNEL_PLUGIN_CODE(kErrMagicNoArchive,
        "the host's image archive service has no table when the index record is made (a fault of the "
        "host program); every step is written, the index record is not"),
    VARNEL_PLUGIN_CODE(kErrMagicNoMemory,
        "no memory for the index record; every step is written, the record at sector 14 is not; close "
        "other programs and burn again"),
    VARNEL_PLUGIN_CODE(kErrMagicNoEntryMemory,
        "no memory for the entries of the index record; every step is written, the record at sector 14 "
        "is not; close other programs and burn again"),
    VARNEL_PLUGIN_CODE(kErrMagicOpenImage,
        "the host's archive service cannot open the firmware again for the CRC pass (it was changed or "
        "removed during the burn); every step is written, the index record is not; burn again"),
    VARNEL_PLUGIN_CODE(kErrMagicOrder,
        "the check before the index record found a step that starts before the previous one ends "
        "(line \"Check error: [...] startpos = ...\"): check the start values in cardscript.fex; every "
        "step is written, the index record is not"),
    VARNEL_PLUGIN_CODE(kErrMagicNoDiskService,
        "the host's disk sector service has no table when the index record is written (a fault of the "
        "host program); every step is written, the index record is not"),
    VARNEL_PLUGIN_CODE(kErrMagicOpenDisk,
        "the card cannot be opened to write the index record at sector 14 (removed, or held by another "
        "program); every step is written, the record is not; burn again"),
    VARNEL_PLUGIN_CODE(kErrCrcStepNoArgument,
        "plug-in fault: a step's CRC was asked for without its step, firmware or record; report it"),
    VARNEL_PLUGIN_CODE(kErrCrcFileTypeL1,
        "CRC pass: the image file step (main thisfile) has type 1, it takes type 0 only; correct the "
        "type in cardscript.fex"),
    VARNEL_PLUGIN_CODE(kErrCrcFileTypeL2,
        "CRC pass: the image file step (main thisfile) has type 2, which no step takes; give it type 0 "
        "in cardscript.fex"),
    VARNEL_PLUGIN_CODE(kErrCrcFileTypeOther,
        "CRC pass: the image file step (main thisfile) has a type other than 0, 1 or 2; give it type 0 "
        "in cardscript.fex"),
    VARNEL_PLUGIN_CODE(kErrCrcFileNoFunction,
        "CRC pass: the host gives no CRC update function for the image file step (a fault of the host "
        "program); every step is written, the index record is not"),
    VARNEL_PLUGIN_CODE(kErrCrcFileSizeZero,
        "CRC pass: the image file is empty or cannot be sized now (changed or removed since it was "
        "written); every step is written, the index record is not; burn again"),
    VARNEL_PLUGIN_CODE(kErrCrcFileOpen,
        "CRC pass: the image file cannot be opened (removed, or locked by another program); every step "
        "is written, the index record is not; burn again"),
    VARNEL_PLUGIN_CODE(kErrCrcFileReadBulk,
        "CRC pass: a 64 KiB piece of the image file cannot be read (it shrank, or the computer's disk "
        "failed); every step is written, the index record is not; copy the firmware again"),
    VARNEL_PLUGIN_CODE(kErrCrcFileReadSector,
        "CRC pass: a sector near the end of the image file cannot be read (it shrank, or the computer's "
        "disk failed); every step is written, the index record is not; copy the firmware again"),
    VARNEL_PLUGIN_CODE(kErrCrcFileReadTail,
        "CRC pass: the last part sector of the image file cannot be read (it shrank, or the computer's "
        "disk failed); every step is written, the index record is not; copy the firmware again"),
    VARNEL_PLUGIN_CODE(kErrCrcItemTypeRaw,
        "CRC pass: an image item step has type 0, items take type 1 only; correct the type in "
        "cardscript.fex"),
    VARNEL_PLUGIN_CODE(kErrCrcItemTypeL2,
        "CRC pass: an image item step has type 2, which no step takes; give it type 1 in cardscript.fex"),
    VARNEL_PLUGIN_CODE(kErrCrcItemTypeOther,
        "CRC pass: an image item step has a type other than 0, 1 or 2; give it type 1 in cardscript.fex"),
    VARNEL_PLUGIN_CODE(kErrCrcItemNoFunction,
        "CRC pass: the host gives no CRC update function for an item step (a fault of the host "
        "program); every step is written, the index record is not"),
    VARNEL_PLUGIN_CODE(kErrCrcItemOpen,
        "CRC pass: an item a step names is no longer in the firmware archive (it changed during the "
        "burn); every step is written, the index record is not; burn again"),
    VARNEL_PLUGIN_CODE(kErrCrcItemSizeZero,
        "CRC pass: an item a step names is empty or 4 GiB or larger now; every step is written, the "
        "index record is not; check the firmware's members"),
    VARNEL_PLUGIN_CODE(kErrCrcItemReadBulk,
        "CRC pass: a 64 KiB piece of an item cannot be read (the firmware changed or the computer's "
        "disk failed); every step is written, the index record is not; copy the firmware again"),
    VARNEL_PLUGIN_CODE(kErrCrcItemReadSector,
        "CRC pass: a sector near the end of an item cannot be read (the firmware changed or the "
        "computer's disk failed); every step is written, the index record is not; copy the firmware again"),
    VARNEL_PLUGIN_CODE(kErrCrcItemReadTail,
        "CRC pass: the last part sector of an item cannot be read (the firmware changed or the "
        "computer's disk failed); every step is written, the index record is not; copy the firmware again"),
    VARNEL_PLUGIN_CODE(kErrWriteStepNoArgument,
        "plug-in fault: a step was written without the burn context or the step; report it"),
    VARNEL_PLUGIN_CODE(kErrWriteStepFileTypeL1,
        "a step whose main starts with thisfile or thisdata (the image file, the data file) has type 1 "
        "(box \"DATA_TYPE_l1 Not Support\"); such steps take type 0: correct cardscript.fex"),
    VARNEL_PLUGIN_CODE(kErrWriteStepFileTypeL2,
        "a step whose main starts with thisfile or thisdata has type 2 (box \"DATA_TYPE_l2 Not "
        "Support\"); such steps take type 0: correct cardscript.fex"),
    VARNEL_PLUGIN_CODE(kErrWriteStepFileTypeOther,
        "a step whose main starts with thisfile or thisdata has a type other than 0, 1 or 2 (box \"Not "
        "Support\"); such steps take type 0: correct cardscript.fex"),
    VARNEL_PLUGIN_CODE(kErrWriteStepItemTypeRaw,
        "an image item step has type 0 (box \"DATA_TYPE_RAW Not Support\"); items take type 1: correct "
        "the section's type in cardscript.fex"),
    VARNEL_PLUGIN_CODE(kErrWriteStepItemTypeL2,
        "an image item step has type 2 (box \"DATA_TYPE_l2 Not Support\"); items take type 1: correct "
        "the section's type in cardscript.fex"),
    VARNEL_PLUGIN_CODE(kErrWriteStepItemTypeOther,
        "an image item step has a type other than 0, 1 or 2 (box \"Not Support\"); items take type 1: "
        "correct the section's type in cardscript.fex"),
    VARNEL_PLUGIN_CODE(kErrWriteStepMode,
        "the host asked for a write mode other than 1 or 2 (a fault of the host program); nothing of "
        "the step was written"),
    VARNEL_PLUGIN_CODE(kErrThisFileCrcNoCrcService,
        "write mode 2: the host's CRC stream service has no table for the image file step (a fault of "
        "the host program)"),
    VARNEL_PLUGIN_CODE(kErrThisFileCrcNoDiskService,
        "write mode 2: the host's disk sector service has no table for the image file step (a fault "
        "of the host program)"),
    VARNEL_PLUGIN_CODE(kErrThisFileCrcOpenDisk,
        "write mode 2: the card cannot be opened for the image file step (removed, or held by another "
        "program); reinsert the card and burn again"),
    VARNEL_PLUGIN_CODE(kErrThisFileCrcSizeZero,
        "write mode 2: the image file is empty or cannot be sized; check the firmware's path"),
    VARNEL_PLUGIN_CODE(kErrThisFileCrcOpen,
        "write mode 2: the image file cannot be opened for reading (locked by another program?)"),
    VARNEL_PLUGIN_CODE(kErrThisFileCrcCreate,
        "write mode 2: the host gives no CRC stream for the image file (the host is out of memory)"),
    VARNEL_PLUGIN_CODE(kErrThisFileCrcReadBulk,
        "write mode 2: a 64 KiB piece of the image file cannot be read (it shrank, or the computer's "
        "disk failed); copy the firmware again"),
    VARNEL_PLUGIN_CODE(kErrThisFileCrcUpdateBulk,
        "write mode 2: the host's CRC service refused a 64 KiB piece of the image file (a fault of the "
        "host program)"),
    VARNEL_PLUGIN_CODE(kErrThisFileCrcReadSector,
        "write mode 2: a sector near the end of the image file cannot be read (it shrank, or the "
        "computer's disk failed); copy the firmware again"),
    VARNEL_PLUGIN_CODE(kErrThisFileCrcUpdateSector,
        "write mode 2: the host's CRC service refused a sector of the image file (a fault of the host "
        "program)"),
    VARNEL_PLUGIN_CODE(kErrThisFileCrcReadTail,
        "write mode 2: the last part sector of the image file cannot be read (it shrank, or the "
        "computer's disk failed); copy the firmware again"),
    VARNEL_PLUGIN_CODE(kErrThisFileCrcUpdateTail,
        "write mode 2: the host's CRC service refused the last part sector of the image file (a fault "
        "of the host program)"),
    VARNEL_PLUGIN_CODE(kErrThisFileCrcFinal,
        "write mode 2: the host's CRC service gave no final CRC of the image file (a fault of the host "
        "program)"),
    VARNEL_PLUGIN_CODE(kErrThisFileNoDiskService,
        "write mode 1: the host's disk sector service has no table for the image file step (a fault "
        "of the host program)"),
    VARNEL_PLUGIN_CODE(kErrThisFileOpenDisk,
        "write mode 1: the card cannot be opened for the image file step (removed, or held by another "
        "program); reinsert the card and burn again"),
    VARNEL_PLUGIN_CODE(kErrThisFileSizeZero,
        "write mode 1: the image file is empty or cannot be sized; check the firmware's path"),
    VARNEL_PLUGIN_CODE(kErrThisFileOpen,
        "write mode 1: the image file cannot be opened for reading (locked by another program?)"),
    VARNEL_PLUGIN_CODE(kErrThisFileReadBulk,
        "write mode 1: a 64 KiB piece of the image file cannot be read (it shrank, or the computer's "
        "disk failed); copy the firmware again"),
    VARNEL_PLUGIN_CODE(kErrThisFileReadSector,
        "write mode 1: a sector near the end of the image file cannot be read (it shrank, or the "
        "computer's disk failed); copy the firmware again"),
    VARNEL_PLUGIN_CODE(kErrThisFileReadTail,
        "write mode 1: the last part sector of the image file cannot be read (it shrank, or the "
        "computer's disk failed); copy the firmware again"),
    VARNEL_PLUGIN_CODE(kErrItemNoDiskService,
        "write mode 1: the host's disk sector service has no table for an item step (a fault of the "
        "host program)"),
    VARNEL_PLUGIN_CODE(kErrItemOpenDisk,
        "write mode 1: the card cannot be opened for an item step (removed, or held by another "
        "program); reinsert the card and burn again"),
    VARNEL_PLUGIN_CODE(kErrItemOpen,
        "write mode 1: an item the step names is not in the firmware archive; check the archive's "
        "main/sub members against cardscript.fex and dlinfo.fex (the step's line names it)"),
    VARNEL_PLUGIN_CODE(kErrItemSizeZero,
        "write mode 1: an item the step names is empty, or 4 GiB or larger (the archive gives no size "
        "then); check that member of the firmware"),
    VARNEL_PLUGIN_CODE(kErrItemReadBulk,
        "write mode 1: a 64 KiB piece of an item cannot be read (the firmware changed during the burn, "
        "or the computer's disk failed); copy the firmware again"),
    VARNEL_PLUGIN_CODE(kErrItemReadSector,
        "write mode 1: a sector near the end of an item cannot be read (the firmware changed during the "
        "burn, or the computer's disk failed); copy the firmware again"),
    VARNEL_PLUGIN_CODE(kErrItemReadTail,
        "write mode 1: the last part sector of an item cannot be read (the firmware changed during the "
        "burn, or the computer's disk failed); copy the firmware again"),
    VARNEL_PLUGIN_CODE(kErrItemCrcNoCrcService,
        "write mode 2: the host's CRC stream service has no table for an item step (a fault of the "
        "host program)"),
    VARNEL_PLUGIN_CODE(kErrItemCrcNoDiskService,
        "write mode 2: the host's disk sector service has no table for an item step (a fault of the "
        "host program)"),
    VARNEL_PLUGIN_CODE(kErrItemCrcOpenDisk,
        "write mode 2: the card cannot be opened for an item step (removed, or held by another "
        "program); reinsert the card and burn again"),
    VARNEL_PLUGIN_CODE(kErrItemCrcOpen,
        "write mode 2: an item the step names is not in the firmware archive; check the archive's "
        "main/sub members against cardscript.fex and dlinfo.fex (the step's line names it)"),
    VARNEL_PLUGIN_CODE(kErrItemCrcSizeZero,
        "write mode 2: an item the step names is empty, or 4 GiB or larger (the archive gives no size "
        "then); check that member of the firmware"),
    VARNEL_PLUGIN_CODE(kErrItemCrcCreate,
        "write mode 2: the host gives no CRC stream for an item (the host is out of memory)"),
    VARNEL_PLUGIN_CODE(kErrItemCrcReadBulk,
        "write mode 2: a 64 KiB piece of an item cannot be read (the firmware changed during the burn, "
        "or the computer's disk failed); copy the firmware again"),
    VARNEL_PLUGIN_CODE(kErrItemCrcUpdateBulk,
        "write mode 2: the host's CRC service refused a 64 KiB piece of an item (a fault of the host "
        "program)"),
    VARNEL_PLUGIN_CODE(kErrItemCrcReadSector,
        "write mode 2: a sector near the end of an item cannot be read (the firmware changed during the "
        "burn, or the computer's disk failed); copy the firmware again"),
    VARNEL_PLUGIN_CODE(kErrItemCrcUpdateSector,
        "write mode 2: the host's CRC service refused a sector of an item (a fault of the host program)"),
    VARNEL_PLUGIN_CODE(kErrItemCrcReadTail,
        "write mode 2: the last part sector of an item cannot be read (the firmware changed during the "
        "burn, or the computer's disk failed); copy the firmware again"),
    VARNEL_PLUGIN_CODE(kErrItemCrcUpdateTail,
        "write mode 2: the host's CRC service refused the last part sector of an item (a fault of the "
        "host program)"),
    VARNEL_PLUGIN_CODE(kErrItemCrcFinal,
        "write mode 2: the host's CRC service gave no final CRC of an item as written (a fault of the "
        "host program)"),
    VARNEL_PLUGIN_CODE(kErrItemCrcReadBackCreate,
        "write mode 2: the host gives no CRC stream for an item's read-back (the host is out of memory)"),
    VARNEL_PLUGIN_CODE(kErrItemCrcReadBackBulk,
        "write mode 2: the host's CRC service refused a 64 KiB piece read back from the card (a fault of "
        "the host program; a failed read of the card gives 9105)"),
    VARNEL_PLUGIN_CODE(kErrItemCrcReadBackSector,
        "write mode 2: the host's CRC service refused a sector read back from the card (a fault of the "
        "host program; a failed read of the card gives 9105)"),
    VARNEL_PLUGIN_CODE(kErrItemCrcReadBackTail,
        "write mode 2: the host's CRC service refused the last part sector read back from the card (a "
        "fault of the host program; a failed read of the card gives 9105)"),
    VARNEL_PLUGIN_CODE(kErrItemCrcReadBackFinal,
        "write mode 2: the host's CRC service gave no final CRC of an item read back from the card (a "
        "fault of the host program)"),
    VARNEL_PLUGIN_CODE(kErrItemCrcMismatch,
        "write mode 2: an item read back from the card differs from what was written (debug line \"Data "
        "Not Match\"): the card is faulty or holds less than it claims; replace the card"),
    VARNEL_PLUGIN_CODE(kErrCloseDiskNoHandle,
        "plug-in fault: the card was closed without an open handle; never the end of a burn"),
    VARNEL_PLUGIN_CODE(kErrThisDataNoDiskService,
        "the host's disk sector service has no table for the data file step (a fault of the host "
        "program)"),
    VARNEL_PLUGIN_CODE(kErrThisDataOpenDisk,
        "the card cannot be opened for the data file step (removed, or held by another program); "
        "reinsert the card and burn again"),
    VARNEL_PLUGIN_CODE(kErrThisDataSizeZero,
        "the data file thisdata.fex is missing or empty: the firmware has no thisdata.fex member, or "
        "the folder given with --data-dir has none; add it"),
    VARNEL_PLUGIN_CODE(kErrThisDataOpen,
        "the data file thisdata.fex cannot be opened for reading (locked by another program, or no "
        "permission)"),
    VARNEL_PLUGIN_CODE(kErrThisDataReadBulk,
        "a 64 KiB piece of the data file thisdata.fex cannot be read (it shrank during the burn, or the "
        "computer's disk failed)"),
    VARNEL_PLUGIN_CODE(kErrThisDataReadSector,
        "a sector near the end of the data file thisdata.fex cannot be read (it shrank during the burn, "
        "or the computer's disk failed)"),
    VARNEL_PLUGIN_CODE(kErrThisDataReadTail,
        "the last part sector of the data file thisdata.fex cannot be read (it shrank during the burn, "
        "or the computer's disk failed)"),
    VARNEL_PLUGIN_CODE(kErrCrcDataTypeL1,
        "CRC pass: the data file step (main thisdata) has type 1, it takes type 0 only; correct the "
        "type in cardscript.fex"),
    VARNEL_PLUGIN_CODE(kErrCrcDataTypeL2,
        "CRC pass: the data file step (main thisdata) has type 2, which no step takes; give it type 0 "
        "in cardscript.fex"),
    VARNEL_PLUGIN_CODE(kErrCrcDataTypeOther,
        "CRC pass: the data file step (main thisdata) has a type other than 0, 1 or 2; give it type 0 "
        "in cardscript.fex"),
    VARNEL_PLUGIN_CODE(kErrCrcDataNoFunction,
        "CRC pass: the host gives no CRC update function for the data file step (a fault of the host "
        "program); every step is written, the index record is not"),
    VARNEL_PLUGIN_CODE(kErrCrcDataSizeZero,
        "CRC pass: the data file thisdata.fex is missing or empty now (removed since it was written); "
        "every step is written, the index record is not; burn again"),
    VARNEL_PLUGIN_CODE(kErrCrcDataOpen,
        "CRC pass: the data file thisdata.fex cannot be opened (locked by another program); every step "
        "is written, the index record is not; burn again"),
    VARNEL_PLUGIN_CODE(kErrCrcDataReadBulk,
        "CRC pass: a 64 KiB piece of the data file cannot be read (it shrank, or the computer's disk "
        "failed); every step is written, the index record is not; burn again"),
    VARNEL_PLUGIN_CODE(kErrCrcDataReadSector,
        "CRC pass: a sector near the end of the data file cannot be read (it shrank, or the computer's "
        "disk failed); every step is written, the index record is not; burn again"),
    VARNEL_PLUGIN_CODE(kErrCrcDataReadTail,
        "CRC pass: the last part sector of the data file cannot be read (it shrank, or the computer's "
        "disk failed); every step is written, the index record is not; burn again"),
    VARNEL_PLUGIN_CODE(kErrSparseEmpty,
        "inside write mode 2: the item is empty, so no sparse image; it is written plainly (or refused "
        "with 3621), so no burn ends with it"),
    VARNEL_PLUGIN_CODE(kErrSparseTooSmall,
        "inside write mode 2: the item is 28 bytes or less without the sparse magic, so no sparse "
        "image; it is written plainly (or refused with 3621), so no burn ends with it"),
    VARNEL_PLUGIN_CODE(kErrSparseNotSparse,
        "inside write mode 2: the item does not start with the sparse magic; it is written plainly, so "
        "no burn ends with it"),
    VARNEL_PLUGIN_CODE(kErrSparseRawSize,
        "write mode 2: a raw chunk of a sparse item has a total size other than its blocks plus its "
        "header: the sparse image is damaged; make it again (img2simg)"),
    VARNEL_PLUGIN_CODE(kErrSparseBulkWrite,
        "write mode 2: a 64 KiB write of a sparse item failed: the card refused it, it runs past the "
        "end of the card (a card too small), or it would reach the index record at sectors 14 and 15 "
        "(a start too low); a detail in parentheses on the failed burn's line names the card's refusal "
        "or its end, without one it is the index record"),
    VARNEL_PLUGIN_CODE(kErrSparseLastWrite,
        "write mode 2: the last, shorter write of a sparse chunk failed: the card refused it, it runs "
        "past the end of the card (a card too small), or it would reach the index record at sectors 14 "
        "and 15 (a start too low); a detail in parentheses on the failed burn's line names the card's "
        "refusal or its end, without one it is the index record"),
    VARNEL_PLUGIN_CODE(kErrSparseDontCareSize,
        "write mode 2: a don't-care chunk of a sparse item carries data: the sparse image is damaged; "
        "make it again (img2simg)"),
    VARNEL_PLUGIN_CODE(kErrSparseChunkType,
        "write mode 2: a chunk of a sparse item has an unknown type (debug line names it): the sparse "
        "image is damaged or of another format; make it again (img2simg)"),
    VARNEL_PLUGIN_CODE(kErrScriptMissingKey,
        "a key the burn script needs is missing (box \"GetKeyString(section key) failed\" names it): "
        "add it to cardscript.fex"),
    VARNEL_PLUGIN_CODE(kErrScriptTooFewSections,
        "the burn script has fewer than two sections: it needs [process] and at least one section "
        "after it, the last of which places the MBR; correct cardscript.fex"),
    VARNEL_PLUGIN_CODE(kErrScriptPathTooLong,
        "the paths of mbr.fex and dlinfo.fex beside the burn script do not fit 260 bytes: the host's "
        "working folder lies too deep; use a shorter temporary folder"),
    VARNEL_PLUGIN_CODE(kErrScriptOutOfMemory,
        "no memory while reading the burn script or its tables (a very large script?); close other "
        "programs and burn again"),
    VARNEL_PLUGIN_CODE(kErrScriptTooLarge,
        "the burn script cardscript.fex is 2 GiB or larger and is refused unread; nothing was written: "
        "the firmware holds the wrong file as its script; repack it"),
    VARNEL_PLUGIN_CODE(kErrScriptReadFailed,
        "the burn script could not be read whole (a read failed, or ended before the file's size: the "
        "computer's disk failed, or the file changed while it was read); nothing was written; burn "
        "again"),
    VARNEL_PLUGIN_CODE(kErrScriptMbrReadFailed,
        "mbr.fex beside the burn script could not be read (a read failed, or ended before the file's "
        "size: the computer's disk failed, or the file changed while it was read); nothing was "
        "written; burn again"),
    VARNEL_PLUGIN_CODE(kErrScriptDlinfoReadFailed,
        "dlinfo.fex beside the burn script could not be read (a read failed, or ended before the "
        "file's size: the computer's disk failed, or the file changed while it was read); nothing was "
        "written; burn again"),
    VARNEL_PLUGIN_CODE(kErrStepsTooMany,
        "the burn script makes more than 62 steps, more than the index record at sector 14 can list; "
        "nothing was written; make a script with fewer sections or partitions"),
    VARNEL_PLUGIN_CODE(kErrMagicTooManySteps,
        "the index record can list 62 steps and the script has more (line \"Magic Failed 3502\"); the "
        "burn refuses such a script before writing (3501), so report it"),
    VARNEL_PLUGIN_CODE(kErrThisFileTooLarge,
        "write mode 1: the image file is 4 GiB or larger, and only 32 bits of its size count; use a "
        "firmware below 4 GiB"),
    VARNEL_PLUGIN_CODE(kErrCrcFileTooLarge,
        "CRC pass: the image file is 4 GiB or larger now (it grew during the burn); every step is "
        "written, the index record is not"),
    VARNEL_PLUGIN_CODE(kErrThisDataPathTooLong,
        "the data file's path (the base path's folder and thisdata.fex) does not fit 256 bytes; use a "
        "shorter folder (--data-dir)"),
    VARNEL_PLUGIN_CODE(kErrCrcDataPathTooLong,
        "CRC pass: the data file's path does not fit 256 bytes; every step is written, the index record "
        "is not; use a shorter folder (--data-dir)"),
    VARNEL_PLUGIN_CODE(kErrWriterNoMemory,
        "no memory for a step's 64 KiB transfer buffer; close other programs and burn again"),
    VARNEL_PLUGIN_CODE(kErrCrcNoMemory,
        "CRC pass: no memory for the 64 KiB read buffer; every step is written, the index record is "
        "not; close other programs and burn again"),
    VARNEL_PLUGIN_CODE(kErrStepCoversRecord,
        "a step would reach card sectors 14 and 15, where the index record goes; nothing of that step "
        "was written; give it a start of 16 or more in cardscript.fex, or end the step before sector 14"),
    VARNEL_PLUGIN_CODE(kErrThisDataTooLarge,
        "the data file thisdata.fex is 4 GiB or larger, and the index record keeps 32 bits of its "
        "length; use a data file below 4 GiB"),
    VARNEL_PLUGIN_CODE(kErrCrcDataTooLarge,
        "CRC pass: the data file thisdata.fex is 4 GiB or larger now (it grew during the burn); every "
        "step is written, the index record is not"),
    VARNEL_PLUGIN_CODE(kErrSparsePastEnd,
        "write mode 2: a header or the data of a sparse item runs past the item's end: the sparse image "
        "is cut short; pack the firmware again"),
    VARNEL_PLUGIN_CODE(kErrSparseFillSize,
        "write mode 2: a fill chunk of a sparse item has a total size other than 16: the sparse image "
        "is damaged; make it again (img2simg)"),
    VARNEL_PLUGIN_CODE(kErrSparseCrcSize,
        "write mode 2: a CRC chunk of a sparse item has a total size other than 16: the sparse image is "
        "damaged; make it again (img2simg)"),
    VARNEL_PLUGIN_CODE(kErrSparseReadShort,
        "write mode 2: a sparse item delivered fewer bytes than asked (the firmware changed during the "
        "burn, or the computer's disk failed); copy the firmware again"),
    VARNEL_PLUGIN_CODE(kErrSparseBeyondCard,
        "write mode 2: a sparse item expands past sector 4294967295, the last a 32-bit sector number "
        "names (2 TiB); the sparse image or its start is wrong"),
    VARNEL_PLUGIN_CODE(kErrSparseNoMemory,
        "no memory for the sparse writer's own transfer buffer; a burn lends it the step's buffer, so no "
        "burn ends with it"),
    VARNEL_PLUGIN_CODE(kErrSparseHeaderRead,
        "write mode 2: the first bytes of an item cannot be read (the firmware changed during the burn, "
        "or the computer's disk failed); copy the firmware again"),
    VARNEL_PLUGIN_CODE(kErrSparseBadHeader,
        "write mode 2: an item starts with the sparse magic but its major version is not 1 or its "
        "header sizes are below 28 and 12: a sparse format this burner cannot expand; make it with "
        "img2simg"),
    VARNEL_PLUGIN_CODE(kErrSparseBlockSize,
        "write mode 2: an item starts with the sparse magic but its block size is 0 or not a multiple "
        "of 512, so its blocks are no whole card sectors; nothing of it was written; make it again with "
        "img2simg and a block size of 4096"),
    VARNEL_PLUGIN_CODE(kErrBootReadShort,
        "the boot item (UBOOT_0000000000) cannot be read whole (the firmware changed during the burn, or "
        "the computer's disk failed); nothing of it was written; copy the firmware again"),
    VARNEL_PLUGIN_CODE(kErrBootLengthPastItem,
        "write mode 1: the boot item's bootLength field reaches beyond the item, so its checksum cannot "
        "be made; nothing of it was written; the boot item in the firmware is damaged"),
    VARNEL_PLUGIN_CODE(kErrBootTooShort,
        "the boot item (UBOOT_0000000000) is shorter than its 228-byte header; nothing of it was "
        "written; the boot item in the firmware is damaged"),
    VARNEL_PLUGIN_CODE(kErrBootNoMemory,
        "no memory to hold the boot item whole; close other programs and burn again"),
    VARNEL_PLUGIN_CODE(kErrBootLengthNotWords,
        "the boot item's bootLength field is not a multiple of 4 (box \"The boot item cannot be "
        "burned\"), so no checksum can match it; nothing of it was written; the boot item is damaged"),
    VARNEL_PLUGIN_CODE(kErrItemCrcSizeChanged,
        "write mode 2: an item's size changed between two openings of it (the firmware changed during "
        "the burn); burn again from a firmware nobody is writing"),
    VARNEL_PLUGIN_CODE(kErrThisFileCrcTooLarge,
        "write mode 2: the image file is 4 GiB or larger, and the step records 32 bits of its length; "
        "use a firmware below 4 GiB"),
    VARNEL_PLUGIN_CODE(kErrBurnInternal,
        "the burn failed in a way that has no code of its own: out of memory, or an exception from the "
        "host's window (the debug line says which); close other programs and burn again, and report "
        "it if it comes back"),
    VARNEL_HOST_CODE(kDiskErrNoHandle,
        "the host's disk service was given no open card, or found no card for the burn at its end (a "
        "fault of the host program or plug-in); report it"),
    VARNEL_HOST_CODE(kDiskErrArgument,
        "the host's disk service refused a transfer without a buffer, or whose byte count does not fit "
        "its sector count (a fault of the plug-in or host); report it"),
    VARNEL_HOST_CODE(kDiskErrRange,
        "a transfer runs past the end of the card: the card (or card image file) is smaller than the "
        "firmware's layout needs; use a larger card"),
    VARNEL_HOST_CODE(kDiskErrWrite,
        "the card refused a write: it is faulty, write-protected or was removed (for a card image "
        "file: its disk is full); check or replace the card"),
    VARNEL_HOST_CODE(kDiskErrRead,
        "the card refused a read (write mode 2's read-back): it is faulty or was removed; replace the "
        "card"),
    VARNEL_HOST_CODE(kDiskErrFlush,
        "what was written could not be flushed to the card (at the end of the burn, in the background once "
        "the index record was written, or before write mode 2's read-back), or a write or flush of the "
        "card failed earlier in the burn and everything after it was refused: it failed, was removed, or "
        "(a card image file) its disk is full; burn again, on another card if it fails again"),
    VARNEL_HOST_CODE(kDiskErrStopped,
        "the burn was stopped (Ctrl-C, SIGINT or SIGTERM) before it wrote everything: the card holds part of "
        "the firmware and no index record; burn it again"),
    VARNEL_HOST_CODE(kDiskErrCardGone,
        "the card was removed or replaced during the burn (pulled from its reader, another card put in, "
        "a card image file removed or another file moved to its name, a loop device detached or set to "
        "another file): what was written is not on the card the target names now; burn that card again"),
};

#undef VARNEL_PLUGIN_CODE
#undef VARNEL_HOST_CODE
#undef VARNEL_SHARED_CODE

// Every constant that defines a code: the plug-in's lists and the disk
// service's, expanded from the lists that define them.
#define VARNEL_PLUGIN_CONSTANT(name, value) {value, CodeSource::kPlugin, #name},
#define VARNEL_HOST_CONSTANT(name, value) {value, CodeSource::kHost, #name},
constexpr CodeConstant kConstants[] = {
    VARNEL_PLUGIN_RESULT_CODES(VARNEL_PLUGIN_CONSTANT)
    VARNEL_DISK_SERVICE_CODES(VARNEL_HOST_CONSTANT)
};
#undef VARNEL_PLUGIN_CONSTANT
#undef VARNEL_HOST_CONSTANT

constexpr bool SameText(const char* a, const char* b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

constexpr size_t TextLength(const char* text) {
    size_t length = 0;
    while (text[length] != '\0') ++length;
    return length;
}

// Whether the space-separated `names` hold `name` as one of its words.
constexpr bool NamesWord(const char* names, const char* name) {
    const size_t length = TextLength(name);
    for (const char* word = names; *word != '\0';) {
        const char* end = word;
        while (*end != '\0' && *end != ' ') ++end;
        if (static_cast<size_t>(end - word) == length && SameText(word, name, length)) return true;
        word = *end == ' ' ? end + 1 : end;
    }
    return false;
}

// The table holds the entry of `value`, from `source`, naming `name`.
constexpr bool HasEntry(int value, CodeSource source, const char* name) {
    for (const ResultCode& entry : kCodes) {
        if (entry.code == value) return entry.source == source && NamesWord(entry.constants, name);
    }
    return false;
}

// A constant of the lists with this name and value.
constexpr bool IsConstant(const char* name, size_t length, int value) {
    for (const CodeConstant& constant : kConstants) {
        if (TextLength(constant.name) == length && SameText(constant.name, name, length))
            return constant.code == value;
    }
    return false;
}

// Every word of every entry is a constant of the lists that carries its code.
constexpr bool EveryEntryNamesItsConstants() {
    for (const ResultCode& entry : kCodes) {
        const char* word = entry.constants;
        if (*word == '\0') return false;
        while (*word != '\0') {
            const char* end = word;
            while (*end != '\0' && *end != ' ') ++end;
            if (!IsConstant(word, static_cast<size_t>(end - word), entry.code)) return false;
            word = *end == ' ' ? end + 1 : end;
        }
    }
    return true;
}

// A code added to a list without its meaning here does not build.
#define VARNEL_CHECK_PLUGIN_CODE(name, value) \
    static_assert(HasEntry(value, CodeSource::kPlugin, #name), #name " has no entry in the table of result codes");
#define VARNEL_CHECK_HOST_CODE(name, value) \
    static_assert(HasEntry(value, CodeSource::kHost, #name), #name " has no entry in the table of result codes");
VARNEL_PLUGIN_RESULT_CODES(VARNEL_CHECK_PLUGIN_CODE)
VARNEL_DISK_SERVICE_CODES(VARNEL_CHECK_HOST_CODE)
#undef VARNEL_CHECK_PLUGIN_CODE
#undef VARNEL_CHECK_HOST_CODE
static_assert(EveryEntryNamesItsConstants(), "an entry of the table names a constant no list defines with its code");

}  // namespace

ResultCodeTable ResultCodes() { return {kCodes, sizeof(kCodes) / sizeof(kCodes[0])}; }

CodeConstants ResultCodeConstants() {
    return {kConstants, sizeof(kConstants) / sizeof(kConstants[0])};
}

const ResultCode* FindResultCode(int code) {
    for (const ResultCode& entry : kCodes) {
        if (entry.code == code) return &entry;
    }
    return nullptr;
}

const char* ResultMeaning(int code) {
    const ResultCode* entry = FindResultCode(code);
    return entry == nullptr ? nullptr : entry->meaning;
}

}  // namespace varnel::host
