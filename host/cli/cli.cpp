// The command table of varnel-burn, its help texts and the reading of the
// command line: the first word names the command, the rest is read against
// that command's own options.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

#include "commands.h"
#include "result_codes.h"
#include "sample_firmware.h"

#ifndef VARNEL_VERSION
#error "VARNEL_VERSION must be defined by the build"
#endif

namespace varnel::host::cli {
namespace {

const char kProgram[] = "varnel-burn";

const char kExitCodes[] =
    "exit codes: 0 success, 1 burn failed (its code is printed), 2 usage error,\n"
    "            3 firmware missing or damaged, 4 card target missing or refused,\n"
    "            5 plug-in or host failure, 6 no valid index record on the card,\n"
    "            7 inspect found entries whose source does not match\n";

// "usage: varnel-burn burn ...", the synopsis' further lines under its first option.
std::string Synopsis(const Command& c, const std::string& lead) {
    const std::string indent(lead.size() + c.name.size() + 1, ' ');
    std::string text = lead;
    for (char ch : c.synopsis) {
        text += ch;
        if (ch == '\n') text += indent;
    }
    return text + "\n";
}

std::string CommandUsage(const Command& c) {
    return Synopsis(c, std::string("usage: ") + kProgram + " ") + "\noptions:\n" + OptionHelp(c.options);
}

// The synopsis of every command.
std::string ProgramUsage() {
    std::string text = std::string("usage: ") + kProgram + " COMMAND [OPTIONS] [ARGUMENTS]\n\n";
    for (const Command& c : Commands()) text += Synopsis(c, std::string("  ") + kProgram + " ");
    return text;
}

int Usage(const std::string& message, const std::string& usage) {
    std::fprintf(stderr, "%s: %s\n\n%s", kProgram, message.c_str(), usage.c_str());
    return kExitUsage;
}

int RunInspect(const Options& o) {
    if (o.cards.size() != 1) return UsageError(o, "inspect needs one --card");
    return CommandInspect(o.cards[0], o.image, o.dataDir);
}

// A decimal number, with an optional sign, and nothing else.
bool ReadCode(const std::string& text, long long* value) {
    size_t at = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
    if (at == text.size()) return false;
    long long magnitude = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') return false;
        // Beyond any code: kept just past the int range, still a number.
        if (magnitude <= INT_MAX) magnitude = magnitude * 10 + (text[at] - '0');
    }
    *value = text[0] == '-' ? -magnitude : magnitude;
    return true;
}

int RunExplain(const Options& o) {
    if (o.args.empty() || o.args[0].empty()) return UsageError(o, "explain needs a code");
    long long code = 0;
    if (!ReadCode(o.args[0], &code))
        return UsageError(o, "'" + o.args[0] + "' is no code: a code is a decimal number");
    if (code == 0) {
        std::printf("0: success, the burn wrote every step and the index record\n");
        return kExitOk;
    }
    const char* meaning =
        code < INT_MIN || code > INT_MAX ? nullptr : ResultMeaning(static_cast<int>(code));
    if (meaning == nullptr) {
        std::fprintf(stderr, "%s: no burn ends with code %s: it is no code of the plug-in or of this host\n",
                     kProgram, o.args[0].c_str());
        return kExitUsage;
    }
    std::printf("%lld: %s\n", code, meaning);
    return kExitOk;
}

int RunSample(const Options& o) {
    if (o.args.empty() || o.args[0].empty()) return UsageError(o, "sample needs the output file name");
    const std::string& out = o.args[0];
    Compression compression = Compression::kNone;
    if (!o.compress.empty() && !ParseCompression(o.compress, &compression))
        return UsageError(o, "--compress takes gz, xz or zst");
    int level = kDefaultLevel;
    if (!o.level.empty()) {
        long long value = 0;
        if (compression == Compression::kNone) return UsageError(o, "--level needs --compress");
        if (!ReadCode(o.level, &value) || value < 0 || value > 99 ||
            !Encoder::LevelInRange(compression, static_cast<int>(value)))
            return UsageError(o, "--level " + o.level + " is no " + CompressionName(compression) + " level");
        level = static_cast<int>(value);
    }
    std::string error;
    if (!WriteSampleFirmware(out, &error, compression, level)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return kExitHost;
    }
    std::printf("sample firmware written: %s\n", out.c_str());
    return kExitOk;
}

int RunHelp(const Options& o) {
    if (o.args.empty()) {
        std::fputs(ProgramHelp().c_str(), stdout);
        return kExitOk;
    }
    const Command* command = FindCommand(o.args[0]);
    if (command == nullptr) return Usage("unknown command '" + o.args[0] + "'", ProgramUsage());
    std::fputs(CommandHelp(*command).c_str(), stdout);
    return kExitOk;
}

int RunVersion(const Options&) {
    std::printf("%s %s\n", kProgram, VARNEL_VERSION);
    return kExitOk;
}

}  // namespace

const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {"burn", "burn a firmware image onto one or more cards",
         "burn --image FIRMWARE --card TARGET [--card TARGET ...]\n"
         "[--mode 1|2] [--data-dir DIR] [--plugin PATH]\n"
         "[--verbose] [--close-boxes] [--progress auto|machine]",
         "Writes FIRMWARE (a tar archive) onto each TARGET: a card image file, a block\n"
         "device (Linux) or a volume such as E: (Windows). Several cards burn in\n"
         "parallel, one worker process each.\n"
         "\n"
         "Mode 1 writes every step as stored and reads nothing back: a sparse item\n"
         "goes to the card as stored, not expanded; the boot item (UBOOT_0000000000)\n"
         "is patched for the script's mode.\n"
         "Mode 2 computes a CRC of the image file and of each image item while writing\n"
         "it, and reads each image item back from the card and compares the CRC of\n"
         "what it read; the image file is not read back. Except: the boot item is\n"
         "patched (no CRC, no read-back), a sparse item is expanded (no CRC, no\n"
         "read-back), and the data file thisdata.fex is written as in mode 1.\n"
         "In both modes a CRC of every step's source, as stored in the firmware, goes\n"
         "into the card's index record at sector 14.\n",
         {
             {"--image", OptionDef::kValue, "FIRMWARE", "the firmware to burn, a tar archive", {}},
             {"--card", OptionDef::kRepeated, "TARGET",
              "a card to burn; give it again for each further card", {}},
             {"--mode", OptionDef::kValue, "1|2",
              "1 writes as stored (the default), 2 also reads image items back, as above",
              {"1", "2"}},
             {"--data-dir", OptionDef::kValue, "DIR",
              "the folder holding thisdata.fex, instead of the firmware's", {}},
             {"--plugin", OptionDef::kValue, "PATH",
              "the plug-in to load instead of Varnel.fex beside the program", {}},
             {"--verbose", OptionDef::kFlag, "", "show the plug-in's debug lines", {}},
             {"--close-boxes", OptionDef::kFlag, "",
              "press OK on every message box at once, for unattended runs", {}},
             {"--progress", OptionDef::kValue, "auto|machine",
              "auto: a bar on a terminal, else a line a second; machine: "
              "'varnel-progress DONE TOTAL [ok]' lines in bytes", {"auto", "machine"}},
         },
         {},
         CommandBurn},
        {"inspect", "show a card's index record and check it against the firmware",
         "inspect --card TARGET [--image FIRMWARE] [--data-dir DIR]",
         "Shows the index record at sector 14 of TARGET; with FIRMWARE it also\n"
         "recomputes the CRC of every entry's source.\n",
         {
             {"--card", OptionDef::kValue, "TARGET", "the card to read", {}},
             {"--image", OptionDef::kValue, "FIRMWARE",
              "check every entry against the firmware that was burned", {}},
             {"--data-dir", OptionDef::kValue, "DIR",
              "the folder holding thisdata.fex, as given to burn", {}},
         },
         {},
         RunInspect},
        {"explain", "say what a burn's result code means and what to do", "explain CODE",
         "Shows what CODE means, the code of a line 'burn failed on TARGET with code\n"
         "CODE', and what to do about it. Exits 0 for every code of the plug-in and of\n"
         "this host (and for 0, success), 2 for a number that is no such code and for\n"
         "a CODE that is no decimal number.\n",
         {},
         {"CODE"},
         RunExplain},
        {"sample", "write a sample firmware", "sample [--compress gz|xz|zst [--level N]] OUT",
         "Writes a sample firmware to OUT that burns onto a card of 8 MiB or more,\n"
         "compressed with gzip, xz or zstd when --compress asks for it.\n",
         {
             {"--compress", OptionDef::kValue, "gz|xz|zst",
              "compress the archive (whatever OUT is named)", {"gz", "xz", "zst"}},
             {"--level", OptionDef::kValue, "N",
              "the compression level: gzip 0-9, xz 0-9, zstd 1-19", {}},
         },
         {"OUT"},
         RunSample},
        {"help", "show the help of the program or of one command", "help [COMMAND]", "", {}, {"COMMAND"},
         RunHelp},
        {"version", "show the program's version", "version", "", {}, {}, RunVersion},
    };
    return commands;
}

const Command* FindCommand(const std::string& name) {
    for (const Command& c : Commands()) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

Options ReadOptions(const Command& command, const ParsedOptions& parsed) {
    Options o;
    o.command = command.name;
    o.image = parsed.Value("--image");
    o.cards = parsed.Values("--card");
    o.mode = parsed.Value("--mode", o.mode);
    o.dataDir = parsed.Value("--data-dir");
    o.plugin = parsed.Value("--plugin");
    o.verbose = parsed.Has("--verbose");
    o.closeBoxes = parsed.Has("--close-boxes");
    o.progress = parsed.Value("--progress", o.progress);
    o.compress = parsed.Value("--compress");
    o.level = parsed.Value("--level");
    o.args = parsed.positionals();
    return o;
}

std::string ProgramHelp() {
    std::string text = ProgramUsage() + "\ncommands:\n";
    size_t width = 0;
    for (const Command& c : Commands()) width = std::max(width, c.name.size());
    for (const Command& c : Commands())
        text += "  " + c.name + std::string(width - c.name.size() + 2, ' ') + c.summary + "\n";
    text += std::string("\n'") + kProgram + " help COMMAND' or '" + kProgram +
            " COMMAND --help' shows a command's options.\n"
            "An option's value follows it (--card E:) or an '=' (--card=E:); a value\n"
            "that begins with '-' needs the '='. -- ends the options.\n\n";
    return text + kExitCodes;
}

std::string CommandHelp(const Command& c) {
    std::string text = Synopsis(c, std::string("usage: ") + kProgram + " ");
    if (!c.description.empty()) text += "\n" + c.description;
    return text + "\noptions:\n" + OptionHelp(c.options);
}

int UsageError(const Options& o, const std::string& message) {
    const Command* command = FindCommand(o.command);
    return Usage(message, command != nullptr ? CommandUsage(*command) : ProgramUsage());
}

int RunCommandLine(const std::vector<std::string>& args) {
    if (args.empty()) return Usage("no command", ProgramUsage());
    std::string name = args[0];
    // The usual spellings of help and version before any command.
    if (name == "--help" || name == "-h") name = "help";
    else if (name == "--version") name = "version";
    const Command* command = FindCommand(name);
    if (command == nullptr) {
        return Usage(name[0] == '-' ? "a command must come before " + name : "unknown command '" + name + "'",
                     ProgramUsage());
    }
    ParsedOptions parsed;
    std::string error;
    if (!ParseOptions(command->name, command->options, command->positionals,
                      std::vector<std::string>(args.begin() + 1, args.end()), &parsed, &error)) {
        return Usage(error, CommandUsage(*command));
    }
    if (parsed.help()) {
        std::fputs(CommandHelp(*command).c_str(), stdout);
        return kExitOk;
    }
    return command->run(ReadOptions(*command, parsed));
}

}  // namespace varnel::host::cli
