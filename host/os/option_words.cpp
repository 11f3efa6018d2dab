// The command line's words for the layers below it, as host/cli sets them.
#include "os/option_words.h"

#include <atomic>

namespace varnel::host {
namespace {

std::atomic<OptionWordsTable> g_table{nullptr};

}  // namespace

void SetOptionWords(OptionWordsTable table) { g_table.store(table); }

std::string WordsFor(OptionWords words) {
    const OptionWordsTable table = g_table.load();
    return table == nullptr ? std::string() : table(words);
}

}  // namespace varnel::host
