// Cards for the tests that read a card's content: a card image file, or a
// loop device over one where the machine has root and loop devices (Linux;
// elsewhere the case is skipped with the reason). Reads and changes of the
// card go through the target itself, as a burn's do. Also the environment of
// the fault plug-in (tests/faultplug), which burns with the real plug-in onto
// a card that fails or changes a byte part-way through.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "host_fixtures.h"
#include "os/card_targets.h"
#include "os/files.h"
#include "os/paths.h"
#include "shell.h"

namespace varnel::host::test {

enum class TargetKind { kImageFile, kLoopDevice };

inline std::string KindName(const ::testing::TestParamInfo<TargetKind>& info) {
    return info.param == TargetKind::kImageFile ? "ImageFile" : "LoopDevice";
}
inline void PrintTo(TargetKind kind, std::ostream* out) {
    *out << (kind == TargetKind::kImageFile ? "a card image file" : "a loop device");
}

class CardTarget {
  public:
    CardTarget() = default;
    ~CardTarget() {
#if !defined(_WIN32)
        if (!device_.empty()) Shell("losetup -d " + device_, nullptr, ShellErrors::kDropped);
#endif
    }
    CardTarget(const CardTarget&) = delete;
    CardTarget& operator=(const CardTarget&) = delete;

    // A zero-filled card of `size` bytes; false with `why` when this kind of
    // card cannot be made here.
    bool Make(TempFolder& folder, const std::string& name, uint64_t size, TargetKind kind,
              std::string* why) {
        backing_ = folder.File(name);
        if (!MakeCard(backing_, size)) {
            *why = "cannot write " + backing_;
            return false;
        }
        path_ = backing_;
        if (kind == TargetKind::kImageFile) return true;
#if defined(_WIN32)
        *why = "loop devices are Linux's";
        return false;
#else
        if (geteuid() != 0) {
            *why = "loop devices need root";
            return false;
        }
        std::string out;
        if (Shell("losetup -f --show " + backing_, &out, ShellErrors::kDropped) != 0 || out.empty()) {
            *why = "no loop device available";
            return false;
        }
        device_ = out;
        path_ = device_;
        return true;
#endif
    }

    const std::string& path() const { return path_; }
    // The image file that holds the card (the loop device's backing file).
    const std::string& backing() const { return backing_; }

    std::vector<uint8_t> Read() const {
        OsFile file;
        std::string error;
        uint64_t size = 0;
        std::vector<uint8_t> bytes;
        if (!OpenCardForRead(path_, &file, &error) || !FileSize(file, &size)) return bytes;
        bytes.resize(static_cast<size_t>(size));
        if (!ReadAt(file, 0, bytes.data(), bytes.size())) bytes.clear();
        CloseFile(&file);
        return bytes;
    }

    // Writes `bytes` at byte `offset` of the card and flushes them.
    bool Write(uint64_t offset, const std::vector<uint8_t>& bytes) const {
        OsFile file;
        std::string error;
        if (!OpenCardTarget(path_, CardRules(), &file, &error)) return false;
        const bool ok = WriteAt(file, offset, bytes.data(), bytes.size()) && FlushFile(file);
        CloseFile(&file);
        return ok;
    }

  private:
    std::string backing_, path_, device_;
};

// The fault plug-in beside the test program, and the fault its card has
// while this lives: "fail:SECTOR" or "flip:SECTOR".
inline std::string FaultPluginPath() { return JoinPath(ExecutableDir(), "FaultPlugin.fex"); }

class CardFault {
  public:
    explicit CardFault(const std::string& fault)
        : plugin_("VARNEL_FAULT_PLUGIN", JoinPath(ExecutableDir(), "Varnel.fex")),
          fault_("VARNEL_FAULT", fault) {}

  private:
    ScopedEnv plugin_;
    ScopedEnv fault_;
};

}  // namespace varnel::host::test
