// Path helpers shared by both targets.
#include "os/host_os.h"

namespace varnel::host {

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    // The plug-in splits on the host separator only, so a folder given with a
    // trailing slash on Windows still gets a backslash before the name.
    const char last = dir.back();
    if (last == HostPathSeparator()) return dir + name;
    if (last == '/') return dir.substr(0, dir.size() - 1) + HostPathSeparator() + name;
    return dir + HostPathSeparator() + name;
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of(HostPathSeparator() == '\\' ? "\\/" : "/");
    if (slash == std::string::npos) return ".";
    if (slash == 0) return path.substr(0, 1);
    return path.substr(0, slash);
}

CardChange CompareCardMarks(const CardMark& held, const CardMark& heldNow, const CardMark* targetNow) {
    // A number either side does not know (0) says nothing.
    const auto differs = [](uint64_t a, uint64_t b) { return a != 0 && b != 0 && a != b; };
    const bool targetGone = targetNow == nullptr || targetNow->gone;
    // What the handle writes has no name left: with nothing at the name the
    // card went; with something else there, it was put in the card's place.
    if (heldNow.gone) return targetGone ? CardChange::kRemoved : CardChange::kReplaced;
    if (targetGone) return CardChange::kRemoved;
    if (differs(targetNow->device, held.device) || targetNow->identity != held.identity ||
        heldNow.identity != held.identity)
        return CardChange::kReplaced;
    if (differs(held.medium, heldNow.medium) || differs(held.medium, targetNow->medium))
        return CardChange::kReplaced;
    return CardChange::kSame;
}

}  // namespace varnel::host
