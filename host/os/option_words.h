// The command line's words in the texts of the layers below it. Those layers
// name no option and no command: where a refusal tells the person what to
// give, or names a path by the option it came with, they say which words
// belong there, and the command line (host/cli) gives the words once, when
// it starts (SetOptionWords). Without it every one is empty.
#pragma once

#include <string>

namespace varnel::host {

enum class OptionWords {
    kOrGiveForce,             // after "a card is burned whole: name the disk"
    kGiveForceToBurnIt,       // after a refusal of a disk not counted as removable
    kUnlessFollowLinks,       // after a refusal of a link out of a folder being packed
    kExpandOrWriteAsStored,   // after a refusal of a sparse image in write mode 1
    kImage,                   // the option the firmware is given with
    kDataDir,                 // the option the data file's folder is given with
};

using OptionWordsTable = std::string (*)(OptionWords words);
void SetOptionWords(OptionWordsTable table);
std::string WordsFor(OptionWords words);

}  // namespace varnel::host
