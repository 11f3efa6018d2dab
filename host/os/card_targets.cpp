// Card-target helpers shared by both targets.
#include "os/card_targets.h"

namespace varnel::host {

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

bool SizeOfOpenCard(const OsFile& file, const std::string& target, uint64_t* size, std::string* error) {
    std::string why;
    if (FileSize(file, size, &why)) return true;
    *error = target + ": the card's size cannot be read: " + why;
    return false;
}

bool SizeOfCard(const std::string& target, uint64_t* size, std::string* error) {
    OsFile file;
    if (!OpenCardForRead(target, &file, error)) return false;
    const bool ok = SizeOfOpenCard(file, target, size, error);
    CloseFile(&file);
    return ok;
}

}  // namespace varnel::host
