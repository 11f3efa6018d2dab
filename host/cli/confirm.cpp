// The question asked at the terminal before a block device is written: which
// device, how large, what model, so that a person sees what is overwritten.
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/reports.h"
#include "os/card_targets.h"
#include "os/console.h"
#include "texts/texts.h"

namespace varnel::host::cli {
namespace {

bool IsYes(const std::string& answer) {
    std::string word;
    for (char c : answer) {
        if (c != ' ' && c != '\t') word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return word == "y" || word == "yes";
}

}  // namespace

ConfirmIo StandardConfirmIo() {
    ConfirmIo io;
    io.terminal = StdinIsTerminal();
    io.describe = [](const std::string& card, DeviceDescription* device) { return DescribeDevice(card, device); };
    // On standard error, so that the question shows when the output goes to a file.
    io.ask = [](const std::string& question) { WriteOut(question, true); };
    io.answer = [](std::string* answer) { return ReadInputLine(answer); };
    return io;
}

// One device as it has always been asked about; several named one a line,
// so that a person sees every card the one answer is for.
std::string ConfirmationQuestion(const std::vector<std::pair<std::string, DeviceDescription>>& devices) {
    std::string text;
    for (const auto& [card, device] : devices)
        text += Printable(card) + ": " + SizeText(device.size) + ", " + Printable(device.model) + "\n";
    if (devices.size() == 1) return text + Tr("Everything on it will be overwritten. Burn it? [y/N] ");
    return text + Format("Everything on these {0} devices will be overwritten. Burn them all? [y/N] ", devices.size());
}

bool ConfirmDevices(const Options& o, Console& console) { return ConfirmDevices(o, console, StandardConfirmIo()); }

bool ConfirmDevices(const Options& o, Console& console, const ConfirmIo& io) {
    if (o.yes || !io.terminal) return true;
    std::vector<std::pair<std::string, DeviceDescription>> devices;
    for (const std::string& card : o.cards) {
        DeviceDescription device;
        if (io.describe(card, &device)) devices.emplace_back(card, device);
    }
    if (devices.empty()) return true;
    io.ask(ConfirmationQuestion(devices));
    std::string answer;
    const bool answered = io.answer(&answer);
    if (!answered) io.ask("\n");
    if (answered && IsYes(answer)) return true;
    if (devices.size() == 1) {
        console.Error(Format("{0}: not burned, it was not confirmed (--yes burns without asking)", devices[0].first));
    } else {
        console.Error(Format("no card was burned: the {0} devices were not confirmed (--yes burns without asking)",
                             devices.size()));
    }
    return false;
}

}  // namespace varnel::host::cli
