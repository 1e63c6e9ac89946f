#pragma once

// Facts about the process's standard streams, and their console's text encoding.

namespace quarvel::platform {

// Whether standard output is an interactive terminal (not a file, a pipe or nothing).
bool stdout_is_terminal();

// Makes the console read and write UTF-8, the encoding of every text of the program: on Windows
// the console's input code page and then its output code page become 65001. Terminals on POSIX
// take the bytes as they are, so there it does nothing. Without a console (pipes, files) the
// system refuses and nothing changes; like the caller, we have nothing to do about that.
void use_utf8_console();

// The console's input and output code pages; none where there is no console or no such thing.
struct ConsoleCodePages {
  unsigned input = 0;
  unsigned output = 0;
};
[[nodiscard]] ConsoleCodePages console_code_pages();

}  // namespace quarvel::platform
