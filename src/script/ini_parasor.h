// IniParasor: the reader of the burn script, an INI text in the ANSI code
// page. It reads the file once, keeps every section, key line, comment and
// blank line in file order, and answers key lookups and the list of section
// names. Every search, trim, lowering and comparison steps over double-byte
// characters whole, so a trail byte that has the value of '[', ']', '=', ';'
// or of a letter is never taken for one.
//
// This reader does not depend on the width of pointers (it is also built as
// a 64-bit program that feeds it arbitrary bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace varnel {

constexpr size_t kIniTextSize = 260;  // 259 characters and the terminator

// What Load returns besides Parse's 1.
constexpr int kIniLoadNoFile = 0;       // the file cannot be opened for reading
constexpr int kIniLoadReadFailed = -1;  // it cannot be sized, or its read failed or ended early
constexpr int kIniLoadTooLarge = -2;    // it holds kIniFileLimit bytes or more
constexpr int kIniLoadNoMemory = -3;    // no room for its bytes

// The smallest script that is refused unread: 2 GiB.
constexpr uint64_t kIniFileLimit = uint64_t{1} << 31;

// The message box for a key line without '='. The number names the place in
// the reader, not the line of the script.
constexpr const char* kIniNoEqualsFormat = "Error In %s Ln:%d";
constexpr const char* kIniModuleName = "IniParasor";
constexpr int kIniNoEqualsNumber = 341;
constexpr const char* kIniBoxCaption = "Error";

enum IniEntryKind : int32_t {
    kIniKeyEntry = 0,
    kIniCommentEntry = 1,  // a comment line or a blank line
};

// An entry and a section as the reader hands them out for inspection: the
// texts in fixed 260-byte fields, zero-filled, so every byte after a text's
// terminator is zero. The reader itself keeps its texts packed (see below).
struct IniEntry {
    int32_t kind = kIniKeyEntry;
    char key[kIniTextSize] = {};      // empty for comment entries
    char value[kIniTextSize] = {};    // empty for comment entries
    char comment[kIniTextSize] = {};  // comment line (from ';'), " " for a blank line,
                                      // or what follows the first ';' of a value
};

struct IniSection {
    char name[kIniTextSize] = {};  // between the brackets, untrimmed; empty for section 0
    std::vector<IniEntry> entries;
};

class IniParasor {
  public:
    // Reads the file at `path` with the text rules of `codePage`. A file
    // that cannot be read leaves a reader without sections.
    IniParasor(const char* path, uint32_t codePage);
    // The same with the code page of the latest language choice.
    explicit IniParasor(const char* path);
    // A reader without sections, to be filled by Parse.
    explicit IniParasor(uint32_t codePage);
    virtual ~IniParasor() = default;

    IniParasor(const IniParasor&) = delete;
    IniParasor& operator=(const IniParasor&) = delete;

    // Reads the whole file, as the C runtime's text mode delivers it on this
    // system, and parses it. kIniLoadNoFile when it cannot be opened; one of
    // the other kIniLoad codes, with the sections left as they were, when it
    // cannot be read whole; else the result of Parse. Running out of memory
    // while parsing raises std::bad_alloc; nothing that Load took is kept.
    int Load(const char* path);

    // Replaces all sections with those of `text` (`length` bytes, not
    // necessarily terminated). Returns 1.
    int Parse(const char* text, size_t length);

    // 1 when a key entry named `key` lies in a section named `section`
    // (both matched without regard to letter case; the stored key is
    // trimmed, neither name asked for is). On failure `*entryIndex` is -1 and
    // `*sectionIndex` -1 or the last section whose name matched.
    int FindKey(const char* section, const char* key, int32_t* sectionIndex,
                int32_t* entryIndex) const;

    // 1 and the value in `buffer` (its first `bufferSize` bytes cleared
    // first) when the key is found; 0 and `buffer` untouched otherwise. A
    // value longer than the buffer is cut on a character boundary.
    int GetKeyString(const char* section, const char* key, char* buffer,
                     uint32_t bufferSize) const;

    // Appends the trimmed names of all named sections, in file order, and
    // returns the size of `list` afterwards.
    int GetSectionNames(std::vector<std::string>& list) const;

    // The parsed sections, for inspection: copies of a section with its
    // entries, or of one entry. An index out of range raises
    // std::out_of_range("invalid vector<T> subscript").
    size_t SectionCount() const { return sections_.size(); }
    IniSection Section(int32_t index) const;
    IniEntry Entry(int32_t sectionIndex, int32_t entryIndex) const;

  private:
    // The texts live in one buffer, each with its terminator: an entry's key,
    // value and comment one after the other, a section's name on its own.
    // Every blank line shares the texts at the buffer's start, so a line
    // costs the reader its texts and 4 bytes, whatever the fields could hold:
    // an entry is the offset of its key (the value and the comment follow
    // it), with kStoredComment set for a comment or blank line.
    using StoredEntry = uint32_t;
    static constexpr uint32_t kStoredComment = 0x80000000u;
    static constexpr uint32_t kTextLimit = 0x80000000u;  // the buffer stays below it
    // The entries of a section follow each other in entries_, from its first
    // to the next section's first.
    struct StoredSection {
        uint32_t name;
        uint32_t firstEntry;
    };
    // Where the first key entry of a name (lowered) and key (trimmed and
    // lowered) lies: in the first section of that name in file order that
    // holds it, its first entry there.
    struct KeyPlace {
        int32_t section;
        int32_t entry;
    };

    void Clear();
    void AddLine(const std::string& line);
    void AddKeyLine(const char* line);
    uint32_t AddText(const std::string& text);
    void AddEntry(int32_t kind, const std::string& key, const std::string& value,
                  const std::string& comment);
    void BuildIndex();
    uint32_t EntryCount(size_t section) const;
    StoredEntry Stored(int32_t sectionIndex, int32_t entryIndex) const;
    const char* Text(uint32_t offset) const { return texts_.data() + offset; }
    std::string IndexKey(const std::string& section, const std::string& key) const;

    uint32_t codePage_;
    std::vector<char> texts_;
    std::vector<StoredEntry> entries_;
    std::vector<StoredSection> sections_;
    // Lowered section name -> the last section of that name.
    std::unordered_map<std::string, int32_t> lastOfName_;
    // Lowered name, a zero byte, lowered key -> where the key is found.
    std::unordered_map<std::string, KeyPlace> keys_;
};

// What the C runtime's text mode makes of a file's bytes where it translates
// (see platform::TextModeTranslates): every CR LF becomes LF and the first
// Ctrl-Z ends the text. Works in place and returns the length that remains.
size_t TranslateTextMode(char* bytes, size_t length);

}  // namespace varnel
