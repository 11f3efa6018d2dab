#include "cli/option_words.h"

namespace varnel::host::cli {

std::string OptionWordsOfThisCli(OptionWords words) {
    switch (words) {
        case OptionWords::kOrGiveForce: return ", or give --force";
        case OptionWords::kGiveForceToBurnIt: return "; give --force to burn it";
        case OptionWords::kUnlessFollowLinks: return ", unless --follow-links is given";
        case OptionWords::kExpandOrWriteAsStored:
            return "; use --mode 2 to expand it, or --sparse-as-stored to write it as stored";
        case OptionWords::kImage: return "--image";
        case OptionWords::kDataDir: return "--data-dir";
    }
    return std::string();
}

}  // namespace varnel::host::cli
