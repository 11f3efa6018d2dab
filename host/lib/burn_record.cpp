#include "burn_record.h"

#include <chrono>
#include <memory>

#include "burn_history.h"
#include "card_readers.h"
#include "disk_service.h"
#include "history_os.h"
#include "host_os.h"
#include "result_codes.h"
#include "sha256.h"
#include "station_slots.h"

namespace varnel::host {
namespace {

std::unique_ptr<BurnHistory> OpenHistory(const HistoryTarget& history, std::string* error) {
    std::string path = history.path;
    if (path.empty()) {
        // The user's own folder for it is made on first use; a path given
        // on the command line must lead to a folder that is there.
        path = DefaultHistoryPath(error);
        if (path.empty() || !MakeFolders(DirectoryOf(path), error)) return nullptr;
    }
    return BurnHistory::Open(path, true, error);
}

void Warn(const HistoryTarget& history, const std::string& message) {
    // Without a `warn` callback the message is dropped.
    if (history.warn) history.warn("burn history: " + message);
}

std::string BaseName(const std::string& path) {
    // A backslash separates folders only where the host uses it; elsewhere it may be part of a
    // file name.
    const size_t slash = path.find_last_of(HostPathSeparator() == '\\' ? "\\/" : "/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The firmware's SHA-256, from the history when this version of the file
// was hashed before.
std::string FirmwareSha256(BurnHistory& store, const FileStamp& stamp, const std::string& path) {
    std::string sha = store.KnownSha256(stamp);
    std::string error;
    // Only a hash that was computed successfully is kept, so a read failure is tried again next
    // time.
    if (sha.empty() && Sha256OfFile(path, &sha, &error)) store.KeepSha256(stamp, sha);
    return sha;
}

BurnStart StartOf(const BurnRequest& request, const HistoryTarget& history, BurnHistory& store) {
    BurnStart start;
    start.firmwareName = BaseName(request.image);
    FileStamp stamp;
    std::string error;
    // If the file cannot be examined, size and hash stay unset and the burn is still recorded by
    // name.
    if (StampOf(request.image, &stamp, &error)) {
        start.firmwareSize = stamp.size;
        start.firmwareSha256 = FirmwareSha256(store, stamp, request.image);
    }
    start.writeMode = request.writeMode;
    start.slot = history.slot;
    start.device = request.card;
    CardReader reader;
    if (FindCardReaderOf(request.card, &reader)) {
        start.cardIdentity = reader.identity;
        // A size of 0 is recorded as unknown, not as an empty card.
        if (reader.size > 0) start.cardSize = reader.size;
    } else {
        // A card image file is known by the file, whatever it holds.
        start.cardIdentity = ImageCardIdentity(request.card);
        OsFile card;
        uint64_t size = 0;
        if (OpenForRead(request.card, &card, &error) && FileSize(card, &size)) start.cardSize = size;
        CloseFile(&card);
    }
    return start;
}

}  // namespace

int RunRecordedBurn(const BurnRequest& request, const BurnListener& listener, BurnResult* result,
                    const HistoryTarget& history) {
    std::string error;
    std::unique_ptr<BurnHistory> store = OpenHistory(history, &error);
    // StartOf may hash the whole firmware file; it runs before `began` is taken, so that time is
    // not counted in the burn's duration.
    const int64_t id = store ? store->Begin(StartOf(request, history, *store), &error) : 0;
    if (id == 0) Warn(history, error + "; this burn is not recorded");

    // A steady clock keeps the duration right when the system time is changed during the burn.
    const auto began = std::chrono::steady_clock::now();
    const int session = RunBurn(request, listener, result);
    if (id == 0) return session;

    BurnEnd end;
    end.ok = session == kSessionOk;
    // For other session codes there is no burn code to record, so the code and the byte count stay
    // absent instead of reading as 0.
    const bool pluginRan = session == kSessionOk || session == kSessionErrBurn ||
                           session == kSessionErrVerify || session == kSessionErrStopped;
    if (pluginRan) {
        end.resultCode = result->burnCode;
        if (const char* meaning = ResultMeaning(result->burnCode)) end.resultMeaning = meaning;
        end.bytesWritten = ActivityOf(DriveLetterFor(request.card)).bytesWritten;
    }
    end.error = result->error;
    // The read-back after the burn ran only when it was asked for and the
    // burn itself succeeded.
    if (request.verify && session == kSessionOk) end.verification = "verified from the card";
    if (session == kSessionErrVerify) end.verification = "differs: " + result->error;
    end.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - began).count();
    // The burn is already over, so a failure here costs only the record; the session code is
    // returned as it was.
    if (!store->Finish(id, end, &error)) Warn(history, error);
    return session;
}

std::string PrepareHistory(const HistoryTarget& history, const std::string& firmware) {
    std::string error;
    std::unique_ptr<BurnHistory> store = OpenHistory(history, &error);
    FileStamp stamp;
    if (!store) Warn(history, error);
    // The hash is stored as well as returned, so a later burn of the unchanged file finds it
    // without reading the file again.
    if (store && StampOf(firmware, &stamp, &error)) return FirmwareSha256(*store, stamp, firmware);
    return std::string();
}

bool FindEarlierBurn(const HistoryTarget& history, const std::string& identity, const std::string& sha256,
                     BurnRecord* record) {
    std::string error;
    // Read only, so that the question never waits for a burn writing its row.
    const std::string path = history.path.empty() ? DefaultHistoryPath(&error) : history.path;
    std::unique_ptr<BurnHistory> store = path.empty() ? nullptr : BurnHistory::OpenToRead(path, &error);
    if (!store) {
        Warn(history, error);
        return false;
    }
    error.clear();
    const bool found = store->FindGoodBurn(identity, sha256, record, &error);
    if (!error.empty()) Warn(history, error);
    return found;
}

}  // namespace varnel::host
