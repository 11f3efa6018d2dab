// The firmware's members that the burn reads as files, and the private
// folder they are extracted into: the burn script and its two tables (the
// plug-in reads them beside each other) and the data file. The folder and its
// files are removed when the workspace goes, and by a second stop request
// that ends the program at once (RemoveAtAbruptEnd); the folder of a process
// killed outright is removed by the next workspace made on the machine
// (RemoveStalePrivateTempDirs).
#pragma once

#include <string>
#include <vector>

#include "archive/image_archive.h"
#include "burn/step_source.h"
#include "script/script_man.h"

namespace varnel::host {

// A compressed firmware decompressed whole, for a burn that writes the
// firmware file itself to the card (product mode).
constexpr const char* kDecompressedFirmware = "firmware.tar";

class Workspace {
  public:
    Workspace() = default;
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    // Makes the folder, after removing those stale ones of this user that
    // processes no longer running left behind.
    bool Create(std::string* error);
    // Copies the member `name` of the firmware into the folder under the same
    // fixed name (the archive's own names never build a path). False, with
    // the reason, when the firmware has no such member or it cannot be copied.
    // A member larger than the plug-in takes of it is refused before anything
    // is copied: the script and the tables by their bounds (image_archive.h),
    // the data file under 4 GiB and, when `cardBytes` is not 0, no larger
    // than the card.
    bool Extract(const FirmwareImage& image, const char* name, std::string* error,
                 uint64_t cardBytes = 0);
    // The most bytes of the member `name` that Extract copies.
    static uint64_t MostBytesOf(const char* name, uint64_t cardBytes);
    const std::string& dir() const { return dir_; }
    std::string Path(const char* name) const;
    // The path of a file that the caller makes in the folder; it goes with it.
    std::string Adopt(const char* name);

  private:
    std::string dir_;
    std::vector<std::string> files_;
};

}  // namespace varnel::host
