#include "history/burn_record.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "codec/sha256.h"
#include "history/burn_history.h"
#include "os/files.h"
#include "os/history_os.h"
#include "os/paths.h"
#include "readers/card_readers.h"
#include "readers/station_slots.h"
#include "services/disk_service.h"
#include "session/result_codes.h"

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
    if (history.warn) history.warn("burn history: " + message);
}

// What ImageCardIdentity's text of a card image file begins with when it is
// the file `held`: its file system and file (the birth time may follow).
std::string ImageIdentityPrefix(const FileIdentity& held) {
    char text[64];
#if defined(_WIN32)
    std::snprintf(text, sizeof(text), "file:%08llx:%016llx", static_cast<unsigned long long>(held.volume),
                  static_cast<unsigned long long>(held.index));
#else
    std::snprintf(text, sizeof(text), "file:%llu:%llu", static_cast<unsigned long long>(held.volume),
                  static_cast<unsigned long long>(held.index));
#endif
    return text;
}

// The identity of the card image file held as `held`, read by its path: the
// text is taken only when it names the held file (the held file keeps its
// number while it is open, so no other file can have it meanwhile), else
// the held file's own identity without its birth time.
std::string HeldImageIdentity(const std::string& path, const FileIdentity& held) {
    const std::string prefix = ImageIdentityPrefix(held);
    const std::string identity = ImageCardIdentity(path);
    if (identity == prefix || identity.compare(0, prefix.size() + 1, prefix + ":") == 0) return identity;
    return prefix;
}

// What the history row tells before anything is known of the held burn: of
// a burn refused before its card was held, what the paths name.
BurnStart RequestedStartOf(const BurnRequest& request, const HistoryTarget& history) {
    BurnStart start;
    start.firmwareName = BaseName(request.image);
    FileStamp stamp;
    std::string error;
    if (StampOf(request.image, &stamp, &error)) start.firmwareSize = stamp.size;
    start.writeMode = request.writeMode;
    start.slot = history.slot;
    start.device = request.card;
    return start;
}

// The row of a burn whose firmware and card are held: the firmware's hash
// of the held file's bytes, the card's identity and size of the held card
// (a card reader's CID read once the card is held, from the device that is
// the held one).
BurnStart HeldStartOf(const BurnRequest& request, const HistoryTarget& history, const HeldBurn& held) {
    BurnStart start = RequestedStartOf(request, history);
    start.firmwareSize = held.firmwareSize;
    start.firmwareSha256 = held.firmwareSha256;
    const uint64_t size = HeldCardSize(held.driveLetter);
    if (size > 0) start.cardSize = size;
    FileIdentity card, named;
    if (!HeldCardIdentity(held.driveLetter, &card)) return start;
    CardReader reader;
    if (FindCardReaderOf(request.card, &reader)) {
        if (IdentityOf(request.card, &named) && named == card) start.cardIdentity = reader.identity;
    } else {
        // A card image file is known by the file, whatever it holds.
        start.cardIdentity = HeldImageIdentity(request.card, card);
    }
    return start;
}

BurnEnd EndOf(const BurnRequest& request, ErrorKind session, const BurnResult& result) {
    BurnEnd end;
    end.ok = session == ErrorKind::kNone;
    if (result.pluginRan) {
        end.resultCode = result.burnCode;
        if (const char* meaning = ResultMeaning(result.burnCode)) end.resultMeaning = meaning;
        end.bytesWritten = ActivityOf(DriveLetterFor(request.card)).bytesWritten;
    }
    end.error = result.error.text;
    // The read-back after the burn ran only when it was asked for and the
    // burn itself succeeded.
    if (request.verify && session == ErrorKind::kNone) end.verification = "verified from the card";
    if (session == ErrorKind::kVerifyFailed) end.verification = "differs: " + result.error.text;
    if (request.verify && session == ErrorKind::kStopped && result.burnCode == 0 && result.pluginRan)
        end.verification = "not verified: " + result.error.text;
    return end;
}

}  // namespace

ErrorKind RunRecordedBurn(const BurnRequest& request, const BurnListener& listener, BurnResult* result,
                    const HistoryTarget& history) {
    std::string error;
    std::unique_ptr<BurnHistory> store = OpenHistory(history, &error);
    if (!store) Warn(history, error + "; this burn is not recorded");
    const std::string startedAt = UtcTimestamp(std::chrono::system_clock::now());
    const auto began = std::chrono::steady_clock::now();

    // The row is begun once the firmware and the card are held, before
    // anything is written, with what is held.
    int64_t id = 0;
    bool begun = false;
    BurnListener recorded = listener;
    // The phases begin where the listener hears of them: the check from the
    // start, the burn once it is planned, the read-back once it begins.
    std::optional<std::chrono::steady_clock::time_point> planned, verifying;
    recorded.planned = [&](const BurnWork& work) {
        planned = std::chrono::steady_clock::now();
        if (listener.planned) listener.planned(work);
    };
    recorded.verifying = [&] {
        verifying = std::chrono::steady_clock::now();
        if (listener.verifying) listener.verifying();
    };
    if (store) {
        recorded.held = [&](const HeldBurn& held) {
            if (listener.held) listener.held(held);
            BurnStart start = HeldStartOf(request, history, held);
            start.startedAt = startedAt;
            begun = true;
            id = store->Begin(start, &error);
            if (id == 0) Warn(history, error + "; this burn is not recorded");
        };
    }
    const auto finish = [&](ErrorKind session) {
        if (!store) return;
        if (!begun) {
            // Refused before its card was held.
            BurnStart start = RequestedStartOf(request, history);
            start.startedAt = startedAt;
            id = store->Begin(start, &error);
            if (id == 0) Warn(history, error + "; this burn is not recorded");
        }
        if (id == 0) return;
        BurnEnd end = EndOf(request, session, *result);
        const auto ended = std::chrono::steady_clock::now();
        const auto ms = [](std::chrono::steady_clock::duration d) {
            return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        };
        end.durationMs = ms(ended - began);
        end.checkingMs = ms((planned ? *planned : ended) - began);
        if (planned) end.burningMs = ms((verifying ? *verifying : ended) - *planned);
        if (verifying) end.verifyingMs = ms(ended - *verifying);
        if (!store->Finish(id, end, &error)) Warn(history, error);
    };
    ErrorKind session = ErrorKind::kNone;
    try {
        session = RunBurn(request, recorded, result);
    } catch (const std::exception& e) {
        // The row of a burn that an error of the program itself ended says
        // so; the caller's last resort reports it.
        result->error = {ErrorKind::kHost, std::string("internal error: ") + e.what()};
        finish(ErrorKind::kHost);
        throw;
    } catch (...) {
        result->error = {ErrorKind::kHost, "internal error: an exception of no known kind"};
        finish(ErrorKind::kHost);
        throw;
    }
    finish(session);
    return session;
}

std::string PrepareHistory(const HistoryTarget& history, const std::string& firmware,
                           const std::string& checkedSha256) {
    std::string error;
    std::unique_ptr<BurnHistory> store = OpenHistory(history, &error);
    if (!store) {
        Warn(history, error);
        return std::string();
    }
    if (firmware.empty()) return std::string();
    if (!checkedSha256.empty()) return checkedSha256;
    // Of the file's bytes, never of a note kept by the file's name, size and
    // time, which a file changed in place with its time set back would fool.
    std::string sha;
    if (!Sha256OfFile(firmware, &sha, &error)) return std::string();
    return sha;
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
