// The terminal or console the program talks to: whether there is one, its
// size and what it shows, typed lines and written text. Each implementation
// stands wholly under its own #if (console_posix.cpp, console_win32.cpp).
#pragma once

#include <cstddef>
#include <string>

namespace varnel::host {

bool StdoutIsTerminal();
// Lets the terminal on standard output take ANSI cursor movement: always on
// Linux; on Windows the console's virtual terminal mode, false where the
// console has none (the caller then writes plain lines).
bool EnableTerminalDrawing();
// The columns of the terminal (Windows: the console window) on standard
// output, or on standard error; 0 when it is no terminal or says no width.
size_t TerminalColumns(bool toStderr = false);
// The lines of that terminal (Windows: the console window); 0 when not known.
size_t TerminalRows(bool toStderr = false);
// The terminal shows UTF-8 characters: Linux, a UTF-8 locale (LC_ALL,
// LC_CTYPE or LANG, the first set); Windows, a console output code page 65001.
bool TerminalShowsUtf8();
// Counts SIGWINCH (Linux; Windows has no such signal and stays at 0), so
// that a view knows the terminal was resized; installs the handler the first time.
unsigned TerminalResizes();
// Standard input is a terminal a person can answer at.
bool StdinIsTerminal();
// One line typed at standard input, without its line break; false at its end
// and, on Linux, at a stop request.
bool ReadInputLine(std::string* line);
// Writes UTF-8 text to standard output or standard error as the console wants
// it. Once standard output is found closed (its reader went away) nothing
// more is written there; the program goes on.
void WriteOut(const std::string& utf8, bool toStderr = false);

}  // namespace varnel::host
