// A child for the process tests, and the stand-in for the system's taskkill and tasklist.
//
// "child_probe report <args...>" prints its arguments, its working folder, the variables it
// was given and whether it has a console window, writes a line to standard error and ends with
// code 7. Under any other name or arguments it acts as a stand-in tool: it appends its command
// line to the file QUARVEL_PROBE_LOG names, prints QUARVEL_PROBE_STDOUT and ends with the code
// QUARVEL_PROBE_EXIT gives (0 without it).

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string variable(const wchar_t* name) {
  wchar_t value[4096];
  const DWORD n = GetEnvironmentVariableW(name, value, 4096);
  if (n == 0 || n >= 4096) return "<unset>";
  return utf8(value);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wcscmp(argv[1], L"report") == 0) {
    std::string out = "args=" + std::to_string(argc - 2);
    for (int i = 2; i < argc; ++i) out += "|" + utf8(argv[i]);
    wchar_t cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, cwd);
    out += "\ncwd=" + utf8(cwd);
    out += "\nQV_TEXT=" + variable(L"QV_TEXT");
    out += "\nPATH=" + variable(L"PATH");
    out += "\nwindow=" + std::string(GetConsoleWindow() != nullptr ? "1" : "0") + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fputs("to-stderr\n", stderr);
    return 7;
  }

  wchar_t log[MAX_PATH];
  if (GetEnvironmentVariableW(L"QUARVEL_PROBE_LOG", log, MAX_PATH) != 0) {
    if (std::FILE* f = _wfopen(log, L"ab")) {
      const std::string line = utf8(GetCommandLineW()) + "\n";
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }
  const std::string text = variable(L"QUARVEL_PROBE_STDOUT");
  if (text != "<unset>") std::fwrite(text.data(), 1, text.size(), stdout);
  const std::string code = variable(L"QUARVEL_PROBE_EXIT");
  return code == "<unset>" ? 0 : std::atoi(code.c_str());
}
