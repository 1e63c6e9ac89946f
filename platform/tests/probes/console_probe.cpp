// Run on a console (under a pseudo-terminal): moves the console's code pages away from UTF-8,
// asks the platform layer for UTF-8, and writes what the console reports before and after to
// the file named by its argument (the console itself redraws what is printed on it). Without a
// console the code pages read 0.

#include <windows.h>

#include <cstdio>

#include "platform/console.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  using quarvel::platform::console_code_pages;
  SetConsoleCP(437);
  SetConsoleOutputCP(437);
  const auto before = console_code_pages();
  quarvel::platform::use_utf8_console();
  const auto after = console_code_pages();
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 1;
  std::fprintf(out, "before=%u,%u after=%u,%u\n", before.input, before.output, after.input,
               after.output);
  return std::fclose(out) == 0 ? 0 : 1;
}
