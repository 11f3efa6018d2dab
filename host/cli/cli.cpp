// The command table of varnel-burn, its help texts and the reading of the
// command line: the first word names the command, the rest is read against
// that command's own options.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "firmware/sample_firmware.h"
#include "os/console.h"
#include "os/files.h"
#include "session/result_codes.h"
#include "texts/texts.h"

#ifndef VARNEL_VERSION
#error "VARNEL_VERSION must be defined by the build"
#endif

namespace varnel::host::cli {
namespace {

// Usage lines, examples and the messages this file sends to standard error begin with this name.
const char kProgram[] = "varnel-burn";

// The lines are broken by hand for a wide terminal, and ProgramHelp fills them again for a narrow
// one. It counts on the list opening with "exit codes: ", 12 columns, which is also the indent of
// the further lines; a new opening needs the same change there.
const char kExitCodes[] =
    "exit codes: 0 success, 1 burn failed (its code is printed), 2 usage error,\n"
    "            3 firmware missing, damaged or refused by the check,\n"
    "            4 card target (or the OUT of sample or pack) missing, refused or\n"
    "            too small, 5 plug-in or host failure, 6 no index record on the\n"
    "            card, 7 inspect found the card, its data or its record not as the\n"
    "            firmware burns it, or a damaged record, 8 inspect --verify without\n"
    "            the firmware could not check every entry, 9 burn cancelled: the\n"
    "            block devices were not confirmed at the terminal,\n"
    "            130 or 143 burn stopped by SIGINT (Ctrl-C) or SIGTERM (Ctrl-Break)\n";

// "usage: varnel-burn burn ...", the synopsis' further lines under its first
// option; a line too wide for `width` goes on under it too.
std::string Synopsis(const Command& c, const std::string& lead, size_t width) {
    // On a narrow terminal the lines under the first go less far in.
    const size_t under = TextColumns(lead) + c.name.size() + 1;
    // For burn, "usage: varnel-burn " is 19 columns and the name with its space 5, so further
    // lines start at column 24. At width 80 that is kept; at width 40 it is more than half the
    // line, and 8 is used instead.
    const std::string indent(under > width / 2 ? 8 : under, ' ');
    std::string text;
    // The bound is <= so that an empty synopsis still prints its lead once. For "a\nb", of size 3,
    // the line starts are 0 and 2, and then at becomes 4, which ends the loop.
    for (size_t at = 0; at <= c.synopsis.size();) {
        // find gives npos on the last line, which has no newline after it; min turns that into the
        // end of the text.
        const size_t end = std::min(c.synopsis.find('\n', at), c.synopsis.size());
        const std::string line = (at == 0 ? lead : indent) + c.synopsis.substr(at, end - at);
        // The first line starts with the lead instead of spaces, so its hanging indent is passed
        // along. Further lines already carry theirs as leading spaces and pass 0.
        text += WrapLines(line, width, at == 0 ? indent.size() : 0) + "\n";
        at = end + 1;
    }
    return text;
}

// The short form printed under a usage error: the synopsis and the options, without the
// description and examples that CommandHelp adds, so that the error message above it stays in
// view.
std::string CommandUsage(const Command& c, size_t width) {
    return Synopsis(c, std::string(Tr("usage: ")) + kProgram + " ", width) + Tr("\noptions:\n") + OptionHelp(c.options, width);
}

// The synopsis of every command.
std::string ProgramUsage(size_t width) {
    std::string text = std::string(Tr("usage: ")) + kProgram + " COMMAND [OPTIONS] [ARGUMENTS]\n\n";
    // The lead is 14 columns here, "  varnel-burn ", so the second line of check's synopsis starts
    // at column 20 where the terminal is wide enough.
    for (const Command& c : Commands()) text += Synopsis(c, std::string("  ") + kProgram + " ", width);
    return text;
}

// Help goes to standard output, a usage error to standard error: each is
// wrapped to the terminal it goes to.
size_t OutputWidth() { return HelpWidth(TerminalColumns(false)); }
size_t ErrorWidth() { return HelpWidth(TerminalColumns(true)); }

// "unknown command 'brun'", and the command it most likely meant.
std::string UnknownCommand(const std::string& name) {
    // The candidates come from the command table, so a new command is suggested without a change
    // here.
    std::vector<std::string> names;
    for (const Command& c : Commands()) names.push_back(c.name);
    const std::string nearest = Suggestion(name, names);
    // An empty suggestion means that no name was close enough, and the question is then left out.
    return Format("unknown command '{0}'", name) + (nearest.empty() ? "" : Format("; did you mean '{0}'?", nearest));
}

// Ends a command line that cannot be run. The message is translated here, so callers may pass
// plain English text as well as one already built by Format. The exit status comes back so that a
// caller can return the call itself.
int Usage(const std::string& message, const std::string& usage) {
    // The message can repeat words from the command line, so it passes through Printable before it
    // reaches the terminal. The last argument sends the text to standard error, which is why
    // callers wrap the usage with ErrorWidth.
    WriteOut(std::string(kProgram) + ": " + Printable(Tr(message), Breaks::kKept) + "\n\n" + usage, true);
    return ExitCode(ErrorKind::kUsage);
}

int RunInspect(const Options& o) {
    // cards is a list because burn takes several cards. inspect reads one, and cards[0] below
    // needs this test first, as the list is empty when --card was not given.
    if (o.cards.size() != 1) return UsageError(o, "inspect needs one --card");
    return CommandInspect(o.cards[0], o.image, o.dataDir, o.verify, o.json);
}

// Sorts out the command lines that contradict themselves before CommandCheck touches a file or a
// card, so these end as usage errors with check's own usage printed.
int RunCheck(const Options& o) {
    // The emptiness of the list is tested first, since args[0] does not exist without an argument.
    // An empty word, as from an unset shell variable in quotes, is refused alike.
    if (o.args.empty() || o.args[0].empty()) return UsageError(o, "check needs the firmware");
    // Both would set the same size in the check's request, and the later one would silently win.
    if (!o.cards.empty() && !o.cardSize.empty())
        return UsageError(o, "give the card (--card) or its size (--card-size), not both");
    // The rule gives back its complaint as text, and an empty text means that the options agree.
    if (const std::string broken = SparseAsStoredRule(o); !broken.empty()) return UsageError(o, broken);
    return CommandCheck(o);
}

// A decimal number, with an optional sign, and nothing else.
bool ReadCode(const std::string& text, long long* value) {
    // Reading starts behind a sign if there is one: at 1 for "-5" and at 0 for "5". The test for
    // an empty text comes first so that no character is looked at then.
    size_t at = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
    // No digits are left here for "", "-" and "+". A false return, here or in the loop, leaves
    // value as the caller had it.
    if (at == text.size()) return false;
    // Wider than int, and no longer grown once it is above INT_MAX, so that no number of digits
    // can overflow it. Eleven nines stop at 9999999999, and the largest value it can reach is
    // 21474836479.
    long long magnitude = 0;
    for (; at < text.size(); ++at) {
        // Tested for each character, also after the number has stopped growing, so a letter behind
        // a long row of digits is still refused.
        if (text[at] < '0' || text[at] > '9') return false;
        // Beyond any code: kept just past the int range, still a number.
        if (magnitude <= INT_MAX) magnitude = magnitude * 10 + (text[at] - '0');
    }
    *value = text[0] == '-' ? -magnitude : magnitude;
    return true;
}

}  // namespace

// Reads --level for one compression format. On failure level keeps its value and error names the
// word as it was typed; on success error is left alone. It stands outside the unnamed namespace so
// that other source files can call it.
bool ReadLevel(const std::string& text, Compression compression, int* level, std::string* error) {
    long long value = 0;
    // The order matters: value is meaningful only after ReadCode succeeds, and the bounds 0 and 99
    // make the cast to int exact. They are a rough outer limit; which levels the format really has
    // is LevelInRange's to say.
    if (!ReadCode(text, &value) || value < 0 || value > 99 ||
        !Encoder::LevelInRange(compression, static_cast<int>(value))) {
        *error = "--level " + text + " is no " + CompressionName(compression) + " level";
        return false;
    }
    *level = static_cast<int>(value);
    return true;
}

namespace {

// Answers from the table of result codes alone, without a card or a firmware. The word is read as
// a number first, so "abc" is a usage error with explain's usage, while a number that is no code
// gets one line.
int RunExplain(const Options& o) {
    if (o.args.empty() || o.args[0].empty()) return UsageError(o, "explain needs a code");
    long long code = 0;
    if (!ReadCode(o.args[0], &code))
        return UsageError(o, Format("'{0}' is no code: a code is a decimal number", o.args[0]));
    // Success is answered here, ahead of the lookup of failure meanings. "-0" and "000" are read
    // as 0 too and get the same answer.
    if (code == 0) {
        WriteOut(Tr("0: success, the burn wrote every step and the index record\n"));
        return ExitCode(ErrorKind::kNone);
    }
    // The range is tested before the cast, or a large number could be cut down to a code it is
    // not: 4294976400 is 2^32 + 9104 and would commonly turn into 9104.
    const char* meaning =
        code < INT_MIN || code > INT_MAX ? nullptr : ResultMeaning(static_cast<int>(code));
    if (meaning == nullptr) {
        // The word is shown as it was typed, not as code, because ReadCode stops counting for very
        // long numbers and code may then differ from it.
        WriteOut(Format("{0}: no burn ends with code {1}: it is no code of the plug-in or of this host\n", kProgram,
                        o.args[0]),
                 true);
        return ExitCode(ErrorKind::kUsage);
    }
    // Here the number is printed as it was read, so "+9104" is shown as 9104.
    WriteOut(std::to_string(code) + ": " + Tr(meaning) + "\n");
    return ExitCode(ErrorKind::kNone);
}

// The options are judged first, then the output file, and only then is anything written, so a
// mistake in the command line leaves no file behind.
int RunSample(const Options& o) {
    if (o.args.empty() || o.args[0].empty()) return UsageError(o, "sample needs the output file name");
    const std::string& out = o.args[0];
    // Stays uncompressed unless --compress says otherwise; the ending of the file name is not
    // looked at, so "sample fw.tar.gz" alone writes a plain archive.
    Compression compression = Compression::kNone;
    if (!o.compress.empty() && !ParseCompression(o.compress, &compression))
        return UsageError(o, "--compress takes gz, xz or zst");
    // Handed to the writer as it is when --level is absent, so the default is chosen there for the
    // format in use.
    int level = kDefaultLevel;
    std::string error;
    if (!o.level.empty()) {
        // The format has to be known before the level is read, because the same number can be a
        // level of one format and not of another. Without compression there is nothing a level
        // could apply to.
        if (compression == Compression::kNone) return UsageError(o, "--level needs --compress");
        if (!ReadLevel(o.level, compression, &level, &error)) return UsageError(o, error);
    }
    // A device, above all a card, is never taken for the sample's file.
    if (!IsNewOrRegularFile(out, &error)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, Printable(error, Breaks::kKept).c_str());
        // The same exit status as for a refused card target, 4 in the list of exit codes, since
        // the output is what was refused.
        return ExitCode(ErrorKind::kCardRefused);
    }
    if (!WriteSampleFirmware(out, &error, compression, level)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, Printable(error, Breaks::kKept).c_str());
        // A failure while writing is the host's, status 5, and so can be told apart in a script
        // from an output that was refused beforehand.
        return ExitCode(ErrorKind::kHost);
    }
    WriteOut(Format("sample firmware written: {0}\n", Printable(out)));
    return ExitCode(ErrorKind::kNone);
}

// Without an argument this shows the whole program's help, with one the help of that command. What
// was asked for goes to standard output with status 0; an unknown name is a usage error on
// standard error instead.
int RunHelp(const Options& o) {
    if (o.args.empty()) {
        WriteOut(ProgramHelp(OutputWidth()));
        return ExitCode(ErrorKind::kNone);
    }
    const Command* command = FindCommand(o.args[0]);
    // The usage is wrapped with ErrorWidth here, unlike the help around it, because Usage writes
    // to standard error and that may be another terminal width or a file.
    if (command == nullptr) return Usage(UnknownCommand(o.args[0]), ProgramUsage(ErrorWidth()));
    WriteOut(CommandHelp(*command, OutputWidth()));
    return ExitCode(ErrorKind::kNone);
}

// Takes the options without using them, to fit the signature that the command table's run
// functions share.
int RunVersion(const Options&) {
    std::printf("%s %s\n", kProgram, VARNEL_VERSION);
    return ExitCode(ErrorKind::kNone);
}

}  // namespace

// The one table behind the parsing, the help and the suggestions: a new command needs a row here
// and its function. It is built on the first call and lives until the program ends, so the
// references and pointers handed out stay valid. The order of the rows is the order in which help
// lists the commands.
const std::vector<Command>& Commands() {
    // The rows that several commands take alike, written once.
    static const OptionDef kDataDirRow = Value(0, "--data-dir", "DIR", &Options::dataDir,
                                               "the folder holding thisdata.fex, instead of the firmware's");
    // burn and station share this row. check and pack set the same field with wording of their
    // own, since they write nothing to a card and say how the item "is to be written".
    static const OptionDef kSparseAsStoredRow =
        Flag(0, "--sparse-as-stored", &Options::sparseAsStored,
             "mode 1: write a sparse item as stored, unexpanded, instead of refusing it");
    // The shared rows are copied into the table below, so they have to be defined before it. Each
    // ties an option to the Options member that receives its value.
    static const OptionDef kPluginRow =
        Value(0, "--plugin", "PATH", &Options::plugin,
              "the plug-in to load instead of Varnel.fex beside the program (else ../lib/varnel/)");
    // For the commands that add to the history, burn and station. The history command has its own
    // row for the same field, because there the file is read.
    static const OptionDef kRecordDbRow = Value(0, "--db", "PATH", &Options::db,
                                                "the burn history to record the burns in, instead of the user's own");
    // A row gives the name, summary, synopsis, description, options, positional arguments,
    // function to run and examples, in that order. The texts stand in English and are translated
    // when help is built; the synopsis is printed as it is. Mind that --mode fills mode for burn,
    // station and check but the list modes for pack, where it may be repeated: SparseAsStoredRule
    // tells the two apart by that.
    static const std::vector<Command> commands = {
        {"burn", "burn a firmware image onto one or more cards",
         "burn --image FIRMWARE --card TARGET [--card TARGET ...]\n"
         "[--mode 1|2] [--data-dir DIR] [--sparse-as-stored]\n"
         "[--verify[=full] | --no-verify] [--plugin PATH] [--force]\n"
         "[--yes] [--db PATH] [--verbose] [--close-boxes]\n"
         "[--progress auto|machine] [--slot NAME] [--json] [--quiet]",
         "Writes FIRMWARE (a tar archive) onto each TARGET: a card image file, a block\n"
         "device (Linux) or a volume such as E: (Windows). Several cards burn in\n"
         "parallel, one worker process each. Every burn is kept in the burn history\n"
         "(see history); when the history cannot be written the burn goes on, with a\n"
         "warning.\n"
         "\n"
         "Mode 1 writes every step as stored and reads nothing back: a sparse item\n"
         "would go to the card as stored, not expanded, so a burn with one is refused\n"
         "unless --sparse-as-stored asks for that; the boot item (UBOOT_0000000000)\n"
         "is patched for the script's mode.\n"
         "Mode 2 computes a CRC of the image file and of each image item while writing\n"
         "it, and reads each image item back from the card and compares the CRC of\n"
         "what it read; the image file is not read back. Except: the boot item is\n"
         "patched (no CRC, no read-back), a sparse item is expanded (no CRC, no\n"
         "read-back), and the data file thisdata.fex is written as in mode 1.\n"
         "In both modes a CRC of every step's source, as stored in the firmware, goes\n"
         "into the card's index record at sector 14.\n"
         "\n"
         "Before anything is written the burn is checked as 'check' checks it, and a\n"
         "burn it refuses writes nothing; the card's index record is cleared before\n"
         "the first step. With --verify (the default in mode 2) every step and the\n"
         "record are compared with what the burn wrote, read from the card around the\n"
         "cache: what the plug-in reads back in mode 2 is compared as it reads it, the\n"
         "rest is read once the record is written, and samples of each step compared\n"
         "early are read again at the end. --verify=full reads every byte again after\n"
         "the burn.\n"
         "\n"
         "Each card is held for the whole burn: a card that another burn holds, or\n"
         "that is given twice, or that is the firmware, the data file or the plug-in,\n"
         "is refused before anything is written. A partition or a disk the system does\n"
         "not count as removable is refused unless --force; the disk of the root file\n"
         "system always is. On a terminal the block devices are burned only after they\n"
         "are confirmed, all of them by one answer; declined, none is (exit 9, burn\n"
         "cancelled). Ctrl-C or SIGTERM stops the burn at its next transfer (exit 130\n"
         "or 143); the cards it leaves incomplete carry no index record.\n",
         {
             Value(0, "--image", "FIRMWARE", &Options::image, "the firmware to burn, a tar archive"),
             Repeated(0, "--card", "TARGET", &Options::cards,
              "a card to burn; give it again for each further card"),
             Value(0, "--mode", "1|2", &Options::mode,
              "1 writes as stored (the default), 2 also reads image items back, as above",
              {"1", "2"}),
             kDataDirRow,
             kSparseAsStoredRow,
             FlagOrValue(0, "--verify", "full", &Options::verify, &Options::verifyHow,
              "compare every step with the card (the default in mode 2); =full: read all of it again",
              {"full"}),
             Flag(0, "--no-verify", &Options::noVerify, "do not read the card back after the burn"),
             kPluginRow,
             kRecordDbRow,
             Flag(0, "--force", &Options::force,
              "burn a partition or a disk the system does not count as removable too"),
             Flag(0, "--yes", &Options::yes,
              "burn block devices without asking first at the terminal"),
             Flag(0, "--verbose", &Options::verbose, "show the plug-in's debug lines"),
             Flag(0, "--close-boxes", &Options::closeBoxes,
              "press OK on every message box at once, for unattended runs"),
             Value(0, "--progress", "auto|machine", &Options::progress,
              "auto: a bar on a terminal, else a line a second; machine: "
              "'varnel-progress DONE TOTAL [ok]' lines in bytes", {"auto", "machine"}),
             Value(0, "--slot", "NAME", &Options::slot,
              "the station slot the card is in, kept with the burn in the history"),
             Flag(0, "--json", &Options::json,
              "print the result as JSON on standard output, and nothing else there"),
             Flag('q', "--quiet", &Options::quiet, "show only errors and the result line"),
         },
         {},
         CommandBurn,
         {
             {"Burn fw.tar onto the card in /dev/sdb, asked to confirm it first",
              "burn --image fw.tar --card /dev/sdb"},
             {"Burn two cards at once in write mode 2, reading each back",
              "burn --image fw.tar --card /dev/sdb --card /dev/sdc --mode 2"},
             {"Burn the card in drive E: (Windows) without asking, for a script",
              "burn --image fw.tar.xz --card E: --yes --progress machine"},
             {"Burn a card image file, to try a firmware without a card",
              "burn --image fw.tar --card card.img --mode 2 --sparse-as-stored"},
         }},
        {"station", "burn every card put into a card reader, as it comes",
         "station --image FIRMWARE [--mode 1|2] [--count N]\n"
         "[--slots auto|SLOT,SLOT,...] [--reburn] [--db PATH]\n"
         "[--yes] [--data-dir DIR] [--sparse-as-stored]\n"
         "[--verify[=full] | --no-verify] [--plugin PATH]\n"
         "[--events json] [--serve [ADDR:]PORT [--serve-token TOKEN]]\n"
         "[--linger SECONDS] [--force] [--quiet] [--verbose]",
         "Watches the slots and burns FIRMWARE onto every card that is put into one,\n"
         "each card in its own worker process (see burn), several at once. A slot is a\n"
         "card reader (by default every removable one 'list' offers) or a card image\n"
         "file: such a card is in while the file exists and is not empty, and pulled\n"
         "when the file is removed. A slot shows its card's result until the card is\n"
         "pulled, then waits for the next one. Every burn is kept in the burn history\n"
         "with its slot.\n"
         "\n"
         "A card that the history says was burned well with this firmware (the same\n"
         "SHA-256) before is burned again only when that is confirmed at the terminal,\n"
         "or with --reburn; otherwise it is refused and its slot says why. A card is\n"
         "known by its SD CID, or, in a slot of an image file, by the file itself\n"
         "(device, inode and birth time; on Windows volume and file index), not by\n"
         "its content; a card a USB reader names only by the reader's serial is not\n"
         "known. --count N ends the station after N good cards. Ctrl-C\n"
         "lets the burns under way finish and prints the session's totals; a second\n"
         "Ctrl-C stops them at their next transfer (exit 130). Exit 0 when every burn\n"
         "of the session was good, 1 when one failed, 3 when the firmware is refused,\n"
         "4 when there is no slot to watch.\n"
         "\n"
         "--events json writes the station's events on standard output, one JSON object\n"
         "a line, and the view on standard error. --serve serves a page of the slots for\n"
         "a screen on the bench, live; an address other than loopback needs --serve-token.\n",
         {
             Value(0, "--image", "FIRMWARE", &Options::image, "the firmware to burn, a tar archive"),
             Value(0, "--mode", "1|2", &Options::mode, "the write mode, as for burn (1 by default)", {"1", "2"}),
             Value(0, "--count", "N", &Options::count, "end after N good cards"),
             Value(0, "--slots", "auto|SLOT,SLOT,...", &Options::slots,
              "auto: every removable card reader (the default); else devices or card image files"),
             Flag(0, "--reburn", &Options::reburn,
              "burn a card again that was burned with this firmware before, without asking"),
             kRecordDbRow,
             Flag(0, "--yes", &Options::yes, "watch the card readers without asking first at the terminal"),
             kDataDirRow,
             kSparseAsStoredRow,
             FlagOrValue(0, "--verify", "full", &Options::verify, &Options::verifyHow,
              "compare every card with what was burned (the default in mode 2); =full: read all of it again",
              {"full"}),
             Flag(0, "--no-verify", &Options::noVerify, "do not read the cards back after their burns"),
             kPluginRow,
             Value(0, "--events", "json", &Options::events,
              "the events on standard output, a JSON object a line (the view on stderr)",
              {"json"}),
             Value(0, "--serve", "[ADDR:]PORT", &Options::serve,
              "serve the station's page at ADDR (127.0.0.1 by default); port 0: any free one"),
             Value(0, "--serve-token", "TOKEN", &Options::serveToken,
              "the token the page must carry; needed for an address other than loopback"),
             Flag(0, "--force", &Options::force, "burn a slot that is a partition or a fixed disk"),
             Value(0, "--linger", "SECONDS", &Options::linger,
              "keep serving the page so long after the station ended (Ctrl-C ends it)"),
             Flag('q', "--quiet", &Options::quiet,
              "show only errors, the failed, refused and asking cards and the totals"),
             Flag(0, "--verbose", &Options::verbose,
              "show the plug-in's lines and debug lines of every burn, after its slot"),
         },
         {},
         CommandStation,
         {
             {"Burn every card put into any removable card reader",
              "station --image fw.tar"},
             {"Burn 20 good cards in two readers, then end",
              "station --image fw.tar --slots /dev/sdb,/dev/sdc --count 20"},
             {"Burn in write mode 2, burning cards burned with fw.tar before again",
              "station --image fw.tar --mode 2 --reburn --yes"},
         }},
        {"check", "check a burn of a firmware before anything is written",
         "check FIRMWARE [--card TARGET | --card-size SIZE]\n"
         "[--mode 1|2] [--data-dir DIR] [--sparse-as-stored] [--json]",
         "Plans the burn of FIRMWARE as the plug-in makes it, shows every step (its\n"
         "source, first sector, sectors on the card and size) and refuses what the burn\n"
         "would refuse only after writing part of the card: a missing item or data file,\n"
         "an item, image or data file of 4 GiB or more, steps out of order or overlapping,\n"
         "a step on sectors 14 and 15 (the index record), a step of the wrong type, a\n"
         "damaged sparse image or boot item, more than 62 steps, and in mode 1 a sparse\n"
         "item (written unexpanded) unless --sparse-as-stored. With a card, or its size,\n"
         "every step must fit on it. Exit 3 for the firmware's faults, 4 for the card's.\n"
         "Every burn makes the same check first.\n",
         {
             Value(0, "--card", "TARGET", &Options::cards, "the card to fit the burn on; only its size is read"),
             Value(0, "--card-size", "SIZE", &Options::cardSize,
              "the card's size: a byte count, or with K, M, G or T (of 1024), e.g. 16M"),
             Value(0, "--mode", "1|2", &Options::mode, "the write mode of the burn (1 by default)", {"1", "2"}),
             kDataDirRow,
             Flag(0, "--sparse-as-stored", &Options::sparseAsStored,
              "mode 1: a sparse item is to be written as stored, unexpanded"),
             Flag(0, "--json", &Options::json, "print the plan and the verdict as JSON"),
         },
         {"FIRMWARE"},
         RunCheck,
         {
             {"See the plan of fw.tar's burn and whether anything refuses it",
              "check fw.tar"},
             {"Check that it fits on a card of 8 GiB in write mode 2",
              "check fw.tar --card-size 8G --mode 2"},
             {"Check it against the card in /dev/sdb (only its size is read)",
              "check fw.tar --card /dev/sdb"},
         }},
        {"inspect", "show a card's index record and check the card against the firmware",
         "inspect --card TARGET [--image FIRMWARE] [--data-dir DIR]\n"
         "[--verify] [--json]",
         "Shows the index record at sector 14 of TARGET. With FIRMWARE it checks every\n"
         "entry against the firmware's steps and reads every step's data back from the\n"
         "card (around the cache), comparing it with what the burn writes: --image\n"
         "implies the data check. The write mode need not be known: a sparse step may\n"
         "match its expansion (mode 2) or its stored bytes (mode 1), the boot item the\n"
         "patch of either mode, and the check column says which; one burn writes the\n"
         "whole card, so every step must match under the same mode. --verify without\n"
         "FIRMWARE checks what the record alone proves: the CRC of each entry's card\n"
         "range, which is the entry's own for a step written as stored, and then the\n"
         "zeros behind it to the end of its last sector; the entries it\n"
         "cannot prove so (the patched boot item, an expanded sparse image) are named,\n"
         "and the card counts as not verified (exit 8). A damaged record or entry tag\n"
         "is a mismatch (exit 7): the record must be as the plug-in writes every one\n"
         "(reserved bytes and the bytes behind the entries zero, at least one entry).\n",
         {
             Value(0, "--card", "TARGET", &Options::cards, "the card to read"),
             Value(0, "--image", "FIRMWARE", &Options::image,
              "check the record and the card's data against the firmware that was burned"),
             Value(0, "--data-dir", "DIR", &Options::dataDir,
              "the folder holding thisdata.fex, as given to burn"),
             Flag(0, "--verify", &Options::verify,
              "read the card's data back: without FIRMWARE, against the record's CRCs"),
             Flag(0, "--json", &Options::json, "print the record and each entry's check as JSON"),
         },
         {},
         RunInspect,
         {
             {"Show the index record of the card in /dev/sdb",
              "inspect --card /dev/sdb"},
             {"Check the card's record and data against the firmware burned on it",
              "inspect --card /dev/sdb --image fw.tar"},
             {"Check the card's data against its record alone",
              "inspect --card card.img --verify"},
         }},
        {"list", "show the card readers and cards this machine could burn", "list [--json]",
         "Shows every disk that could hold a card, one line each: its device (the\n"
         "--card target), size, bus, model, whether its media is removable, whether a\n"
         "card is in, where it or its partitions are mounted, and the card's identity\n"
         "(the SD card's CID on an SD host controller, else the reader's serial). The\n"
         "system disk and fixed disks are shown, and marked as never offered.\n",
         {
             Flag(0, "--json", &Options::json, "print the list as JSON"),
         },
         {},
         CommandList,
         {
             {"Show the card readers and cards", "list"},
             {"The same, for a program to read", "list --json"},
         }},
        {"history", "list the burns on record, newest first, with totals",
         "history [--db PATH] [--since DATE] [--firmware F] [--last N]\n"
         "[--csv | --json]",
         "Lists the burns kept in the burn history, newest first, then how many burns\n"
         "of each firmware, on each day, in each slot and on each device went well,\n"
         "failed or were interrupted; slots and devices with the most failures come\n"
         "first, marked when most of their burns failed. The table fits the terminal\n"
         "(80 columns elsewhere) and shows a card by the first 12 digits of the SHA-256\n"
         "of its identity; --csv and --json give it whole. The history is\n"
         "$XDG_DATA_HOME/varnel/history.sqlite3 (~/.local/share/varnel/...) on Linux\n"
         "and %LOCALAPPDATA%\\varnel\\history.sqlite3 on Windows, unless --db names\n"
         "another. Times are UTC.\n",
         {
             Value(0, "--db", "PATH", &Options::db, "the burn history to read, instead of the user's own"),
             Value(0, "--since", "DATE", &Options::since,
              "only burns from DATE on: YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], UTC"),
             Value(0, "--firmware", "F", &Options::firmware,
              "only burns of firmware F: its file name, or its SHA-256 or the first 6 or more digits"),
             Flag(0, "--csv", &Options::csv, "print the burns as CSV, every column, no totals"),
             Value(0, "--last", "N", &Options::last, "only the N latest burns (the totals count those)"),
             Flag(0, "--json", &Options::json, "print the burns and the totals as JSON"),
         },
         {},
         CommandHistory,
         {
             {"List every burn on record, with the totals", "history"},
             {"Only the burns of fw.tar since December 1st",
              "history --since 2026-12-01 --firmware fw.tar"},
             {"Every burn as CSV, from another history file",
              "history --db station.sqlite3 --csv"},
             {"The 20 latest burns as JSON, for a program to read",
              "history --last 20 --json"},
         }},
        {"explain", "say what a burn's result code means and what to do", "explain CODE",
         "Shows what CODE means, the code of a line 'burn failed on TARGET with code\n"
         "CODE', and what to do about it. Exits 0 for every code of the plug-in and of\n"
         "this host (and for 0, success), 2 for a number that is no such code and for\n"
         "a CODE that is no decimal number.\n",
         {},
         {"CODE"},
         RunExplain,
         {
             {"Say what a burn that failed with code 9104 means", "explain 9104"},
             {"And one that failed with code 9107", "explain 9107"},
         }},
        {"pack", "make a firmware archive from a build's files, checked as a burn checks it",
         "pack (DIR | --script F --mbr F --dlinfo F [--data F]\n"
         "[--item MAIN/SUB=PATH ...]) OUT [--mode 1|2]\n"
         "[--sparse-as-stored] [--card-size SIZE]\n"
         "[--compress none|gz|xz|zst] [--level N] [--follow-links]",
         "Writes the firmware archive OUT from the folder DIR, laid out as the archive\n"
         "is (cardscript.fex, mbr.fex, dlinfo.fex, perhaps thisdata.fex, and each item\n"
         "as the file SUB in the folder MAIN), or from the files given by the options.\n"
         "The members go in the order script, tables, data file, then the items in the\n"
         "order the burn takes them. OUT ending in .tar.gz or .tgz is gzip, .tar.xz or\n"
         ".txz xz, .tar.zst or .tzst zstd, anything else uncompressed; --compress says\n"
         "otherwise.\n"
         "\n"
         "The archive is written beside OUT under another name, opened as a burn opens\n"
         "its firmware and checked as 'check' checks it: in write mode 2, and in mode 1\n"
         "to tell what that mode would need, unless --mode names the modes to check\n"
         "(give it twice for both). An archive the check refuses is removed and OUT is\n"
         "left as it was; the fault names the step, its sectors and the member (exit 3,\n"
         "or 4 for a card too small for --card-size). A member no step uses is packed,\n"
         "with a warning.\n"
         "\n"
         "A link in DIR is packed as what it leads to when that lies inside DIR. A link\n"
         "that leads out of DIR, or to nothing, is refused before anything is written\n"
         "(exit 3), naming the link and its target; --follow-links packs what a link\n"
         "out of DIR leads to, and names each member so packed.\n",
         {
             Value(0, "--script", "F", &Options::script, "the burn script, packed as cardscript.fex"),
             Value(0, "--mbr", "F", &Options::mbr, "the partition table, packed as mbr.fex"),
             Value(0, "--dlinfo", "F", &Options::dlinfo, "the download list, packed as dlinfo.fex"),
             Value(0, "--data", "F", &Options::data, "the data file, packed as thisdata.fex"),
             Repeated(0, "--item", "MAIN/SUB=PATH", &Options::items,
              "the file PATH packed as the item MAIN/SUB; give it for each item"),
             Repeated(0, "--mode", "1|2", &Options::modes,
              "check a burn in this write mode; twice for both (default: 2, and tell of 1)",
              {"1", "2"}),
             Flag(0, "--sparse-as-stored", &Options::sparseAsStored,
              "mode 1: a sparse item is to be written as stored, unexpanded"),
             Value(0, "--card-size", "SIZE", &Options::cardSize,
              "every step must fit on a card of SIZE: bytes, or with K, M, G or T (of 1024)"),
             Value(0, "--compress", "none|gz|xz|zst", &Options::compress,
              "compress the archive so, whatever OUT is named", {"none", "gz", "xz", "zst"}),
             Value(0, "--level", "N", &Options::level,
              "the compression level: gzip 0-9, xz 0-9, zstd 1-19"),
             Flag(0, "--follow-links", &Options::followLinks,
              "DIR: pack what a link out of DIR leads to, instead of refusing it"),
         },
         {"DIR", "OUT"},
         CommandPack,
         {
             {"Pack the build's folder out/ as a gzip archive, checked in mode 2",
              "pack out fw.tar.gz"},
             {"Pack it checked in both write modes for a card of 8 GiB",
              "pack out fw.tar --mode 1 --mode 2 --card-size 8G"},
             {"Pack it as xz at level 9, whatever the archive is named",
              "pack out fw.tar --compress xz --level 9"},
             {"Pack a folder whose links lead out of it, as a build tree's do",
              "pack out fw.tar --follow-links"},
         }},
        {"sample", "write a sample firmware", "sample [--compress gz|xz|zst [--level N]] OUT",
         "Writes a sample firmware to OUT that burns onto a card of 8 MiB or more,\n"
         "compressed with gzip, xz or zstd when --compress asks for it. Its rootfs item\n"
         "is a sparse image: write mode 1 burns it only with --sparse-as-stored.\n",
         {
             Value(0, "--compress", "gz|xz|zst", &Options::compress,
              "compress the archive (whatever OUT is named)", {"gz", "xz", "zst"}),
             Value(0, "--level", "N", &Options::level,
              "the compression level: gzip 0-9, xz 0-9, zstd 1-19"),
         },
         {"OUT"},
         RunSample,
         {
             {"Write the sample firmware", "sample sample.tar"},
             {"Write it compressed with zstd at level 19",
              "sample --compress zst --level 19 sample.tar.zst"},
         }},
        {"help", "show the help of the program or of one command", "help [COMMAND]", "", {}, {"COMMAND"},
         RunHelp,
         {
             {"Show the help of burn", "help burn"},
             {"Show the list of commands", "help"},
         }},
        {"version", "show the program's version", "version", "", {}, {}, RunVersion,
         {
             {"Show the version", "version"},
             {"The same", "--version"},
         }},
    };
    return commands;
}

// Finds a command by its exact name, case included, or gives null, which the callers test for. The
// pointer leads into the static table: it stays valid and is not the caller's to delete.
const Command* FindCommand(const std::string& name) {
    for (const Command& c : Commands()) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

// Gives the complaint to print, or an empty text when the options agree. It is left in English,
// because Usage translates the message it is handed.
std::string VerifyRule(const Options& o) {
    return o.verify && o.noVerify ? "--verify and --no-verify contradict each other" : "";
}

std::string SparseAsStoredRule(const Options& o) {
    // With a list of modes, as pack collects it, mode 1 has to be among them: "--mode 1 --mode 2"
    // passes and "--mode 2" alone does not. With an empty list the single write mode decides.
    const bool modeOne = o.modes.empty() ? o.writeMode() == 1
                                         : std::find(o.modes.begin(), o.modes.end(), "1") != o.modes.end();
    // The option is refused where it could have no effect, so that nobody takes a mode 2 burn for
    // one that wrote sparse items unexpanded.
    return o.sparseAsStored && !modeOne ? "--sparse-as-stored is for write mode 1; mode 2 expands sparse items" : "";
}

// Turns the command line's options into the rules for accepting a card target, together with the
// hints that name --force. The hints are worded here because only the command line knows that
// option.
CardRules CardRulesOf(const Options& o) {
    CardRules rules;
    rules.force = o.force;
    // Both hints start with their own punctuation, a comma and a semicolon, so that they read on
    // from a sentence without a full stop. A translation has to keep that.
    rules.partitionHint = Tr(", or give --force");
    rules.fixedDiskHint = Tr("; give --force to burn it");
    return rules;
}

// Puts the program's help together in order: the synopses, the summaries, a note on how options
// are written, and the exit codes last. It gives back the text without printing, wrapped to the
// width the caller chose.
std::string ProgramHelp(size_t width) {
    std::string text = ProgramUsage(width) + Tr("\ncommands:\n");
    // The column where the summaries start: the longest name, two spaces before it and two behind.
    // With names of up to 7 letters that is 11, so "burn" is followed by 5 spaces.
    size_t column = 0;
    for (const Command& c : Commands()) column = std::max(column, c.name.size() + 4);
    for (const Command& c : Commands()) {
        const std::string head = "  " + c.name;
        // The head is at least two columns shorter than column, so the subtraction cannot wrap.
        // The hanging indent is given without the two spaces that the line itself starts with.
        text += WrapLines(head + std::string(column - head.size(), ' ') + Tr(c.summary), width, column - 2) + "\n";
    }
    // The placeholder {0} stands twice in the text and takes the program's name both times, so a
    // single argument is enough.
    text += "\n" + Reflow(Format("'{0} help COMMAND' or '{0} COMMAND --help' shows a command's\n"
                                  "options and examples. An option's value follows it (--card E:) or an '='\n"
                                  "(--card=E:); a value that begins with '-' needs the '='. -- ends the options.\n",
                                  kProgram),
                           width) + "\n";
    // The translated list of codes keeps the lines it was written in.
    if (const char* translated = Tr(kExitCodes); translated != kExitCodes) return text + translated;
    // The list of codes hangs under its first line: where it does not fit as
    // it is written, it is filled again under it.
    if (Reflow(kExitCodes, width) == kExitCodes) return text + kExitCodes;
    // Reached only when the list is untranslated and does not fit as written. Its hand-made lines
    // are first joined into one, because wrapping them as they stand would leave short pieces
    // between the old breaks.
    std::string codes;
    for (const char* c = kExitCodes; *c != '\0'; ++c) {
        if (*c == '\n' || *c == ' ') {
            // A run of newlines and spaces becomes one space: a comma, a line break and the 12
            // columns of indent before "3 firmware" turn into ", 3 firmware". The test for an
            // empty text keeps a space off the front.
            if (!codes.empty() && codes.back() != ' ') codes += ' ';
        } else {
            codes += *c;
        }
    }
    while (!codes.empty() && codes.back() == ' ') codes.pop_back();
    // sizeof counts the closing zero byte as well, hence the - 1, which leaves 12. Wrapped lines
    // so stand under the first code, not under the words "exit codes:".
    return text + WrapLines(codes, width, sizeof("exit codes: ") - 1) + "\n";
}

// The full help of one command, for "help COMMAND" and "COMMAND --help" alike, so both print the
// same text. The parts come from the command's row in the table.
std::string CommandHelp(const Command& c, size_t width) {
    std::string text = Synopsis(c, std::string(Tr("usage: ")) + kProgram + " ", width);
    // help and version have no description; without this test they would get a stray blank line
    // before their options.
    if (!c.description.empty()) text += "\n" + Reflow(Tr(c.description), width);
    text += Tr("\noptions:\n") + OptionHelp(c.options, width);
    if (!c.examples.empty()) {
        text += Tr("\nexamples:\n");
        // The table holds an example without the program's name and its caption without a colon;
        // both are added here. The caption is indented by 2 and the command line by 4, also where
        // they wrap.
        for (const Example& e : c.examples) {
            text += WrapLines("  " + Tr(e.what) + ":", width, 2) + "\n";
            text += WrapLines(std::string("    ") + kProgram + " " + e.line, width, 4) + "\n";
        }
    }
    return text;
}

// For run functions that find a fault after the options were parsed. It prints the usage of the
// command named in o.command, which RunCommandLine sets, so Options built elsewhere must have that
// name filled in to get more than the program's general usage.
int UsageError(const Options& o, const std::string& message) {
    const Command* command = FindCommand(o.command);
    return Usage(message, command != nullptr ? CommandUsage(*command, ErrorWidth()) : ProgramUsage(ErrorWidth()));
}

// Runs one command line and gives back the exit status. args begins with the command's name,
// without the program's own. The command is looked up first, as its row says which options the
// remaining words are read against; a fault on the way ends in Usage, and no command is run then.
int RunCommandLine(const std::vector<std::string>& args) {
    if (args.empty()) return Usage("no command", ProgramUsage(ErrorWidth()));
    // A copy, because the usual option spellings are replaced by a command's name below. That
    // holds for the first word alone; a --help further on is left to ParseOptions.
    std::string name = args[0];
    // The usual spellings of help and version before any command.
    if (name == "--help" || name == "-h") name = "help";
    else if (name == "--version") name = "version";
    const Command* command = FindCommand(name);
    if (command == nullptr) {
        // An option in front of the command gets its own message: "--json check fw.tar" says that
        // a command must come before --json, where a suggestion of command names would mislead. An
        // empty name has a zero character at [0], so it is reported as an unknown command.
        return Usage(name[0] == '-' ? Format("a command must come before {0}", name) : UnknownCommand(name),
                     ProgramUsage(ErrorWidth()));
    }
    Options given;
    // Set before anything else is filled in, so that UsageError can find the command again from
    // the options alone. The name is the table's, so after --version it reads "version".
    given.command = command->name;
    bool help = false;
    std::string error;
    // Just this command's options are passed in, so one that belongs to another command is an
    // error here, and the usage shown is that of the command the user meant.
    if (!ParseOptions(command->name, command->options, command->positionals,
                      std::vector<std::string>(args.begin() + 1, args.end()), &given, &help, &error)) {
        return Usage(error, CommandUsage(*command, ErrorWidth()));
    }
    // Asked-for help comes before the command's own checks, which sit in its run function. "check
    // --help" therefore shows the help although no firmware is given.
    if (help) {
        WriteOut(CommandHelp(*command, OutputWidth()));
        return ExitCode(ErrorKind::kNone);
    }
    // What the command returns is the exit status of the program's run; the rules between options
    // that parsing cannot see, such as --card against --card-size, are checked in there.
    return command->run(given);
}

}  // namespace varnel::host::cli
