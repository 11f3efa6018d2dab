// The words of this command line that the layers below it put in their
// texts (os/option_words.h): RunCommandLine gives them at its start.
#pragma once

#include <string>

#include "os/option_words.h"

namespace varnel::host::cli {

std::string OptionWordsOfThisCli(OptionWords words);

}  // namespace varnel::host::cli
