// The question asked at the terminal before a block device is written: which
// device, how large, what model, so that a person sees what is overwritten.
#include <cstdio>
#include <string>

#include "commands.h"
#include "host_os.h"

namespace varnel::host::cli {
namespace {

// "7.4 GiB (7948206080 bytes)".
std::string SizeText(uint64_t bytes) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[64];
    if (unit == 0) std::snprintf(text, sizeof(text), "%llu bytes", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, sizeof(text), "%.1f %s (%llu bytes)", value, units[unit],
                      static_cast<unsigned long long>(bytes));
    return text;
}

bool IsYes(const std::string& answer) {
    std::string word;
    for (char c : answer) {
        if (c != ' ' && c != '\t') word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return word == "y" || word == "yes";
}

}  // namespace

bool ConfirmDevices(const Options& o, Console& console) {
    if (o.yes || !StdinIsTerminal()) return true;
    for (const std::string& card : o.cards) {
        DeviceDescription device;
        if (!DescribeDevice(card, &device)) continue;
        // On standard error, so that the question shows when the output goes to a file.
        WriteOut(Printable(card) + ": " + SizeText(device.size) + ", " + Printable(device.model) +
                     "\nEverything on it will be overwritten. Burn it? [y/N] ",
                 true);
        std::string answer;
        const bool answered = ReadInputLine(&answer);
        if (!answered) WriteOut("\n", true);
        if (!answered || !IsYes(answer)) {
            console.Error(card + ": not burned, it was not confirmed (--yes burns without asking)");
            return false;
        }
    }
    return true;
}

}  // namespace varnel::host::cli
