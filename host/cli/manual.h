// The manual page varnel-burn(1) and the bash completion of varnel-burn, both
// made from the command table (Commands()), so that neither can tell of an
// option the program does not take or leave one out. The build writes them
// with the varnel-manual tool; the install puts them under share/.
#pragma once

#include <string>

namespace varnel::host::cli {

// The page in man(7) markup: every command with its synopsis, description and
// options, and the exit codes.
std::string ManualPage();

// A bash script that completes the commands, each command's options, the
// values of options that take one of a few (--mode 1|2), files and folders,
// and --card with files and the block devices a card shows up as (/dev/sd*,
// /dev/mmcblk*, /dev/loop*).
std::string BashCompletion();

}  // namespace varnel::host::cli
