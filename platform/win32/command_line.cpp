/*
 * Splits the process's wide command line into narrowed strings; the list is empty if splitting
 * fails.
 */
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include "platform/command_line.h"
#include "platform/win32/wide.h"

namespace quarvel::platform {

std::vector<std::string> command_line() {
  std::vector<std::string> out;
  int argc = 0;
  // One allocation holds the array and its strings, hence the single LocalFree.
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return out;
  for (int i = 0; i < argc; ++i) out.push_back(win32::narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

}  // namespace quarvel::platform
