// varnel-manual: writes varnel-burn(1) or the bash completion of varnel-burn,
// made from the command table, to FILE (or standard output). The build runs
// it after linking the CLI; the files are installed under share/.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/manual.h"

int main(int argc, char** argv) {
#if !defined(_WIN32)
    // The page and the completion are written in English, whatever the
    // language of the machine that builds them.
    setenv("LC_ALL", "C", 1);
#endif
    if (argc < 2 || argc > 3 || (std::strcmp(argv[1], "man") != 0 && std::strcmp(argv[1], "bash") != 0)) {
        std::fprintf(stderr, "usage: varnel-manual man|bash [FILE]\n");
        return 2;
    }
    const std::string text = std::strcmp(argv[1], "man") == 0 ? varnel::host::cli::ManualPage()
                                                               : varnel::host::cli::BashCompletion();
    std::FILE* out = argc == 3 ? std::fopen(argv[2], "wb") : stdout;
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    const bool closed = argc == 3 ? std::fclose(out) == 0 : std::fflush(out) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "varnel-manual: cannot write %s\n", argc == 3 ? argv[2] : "the output");
        return 1;
    }
    return 0;
}
