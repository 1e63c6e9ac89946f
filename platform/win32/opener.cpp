/*
 * Hands folders, files and URLs to the Windows shell, so that the user's own programs show them.
 * The methods keep no state between calls, and each widens its argument to UTF-16 first. A folder
 * goes through an explorer process, a file or URL through ShellExecuteExW, and revealing a file
 * through the shell's item lists.
 */
#include "platform/opener.h"

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <windows.h>

#include "platform/win32/wide.h"

namespace quarvel::platform {
namespace {

using win32::last_error;
using win32::widen;

// Command-line quoting for one argument as the C runtime parses it.
std::wstring quoted_path_argument(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are escapes only when a quote follows, so a run is held back until the next
    // character is known; before a quote it is doubled, plus one more to escape the quote.
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

class ShellOpener final : public Opener {
 public:
  // explorer behaves like a double-click on the folder; the shell's open verb can fail for one.
  std::error_code open_folder(const std::string& path) const override {
    std::wstring cmd = L"explorer " + quoted_path_argument(widen(path));
    STARTUPINFOW si{sizeof si};
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
      return last_error();
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
  }

  std::error_code open_with_default(const std::string& path) const override {
    std::wstring file = widen(path);
    // Checked first so that a missing file comes back as an error code rather than as a message
    // box from the shell.
    if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) return last_error();
    SHELLEXECUTEINFOW info{sizeof info};
    info.fMask = SEE_MASK_NOASYNC;
    info.lpFile = file.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return last_error();
    return {};
  }

  std::error_code open_url(const std::string& url) const override {
    std::wstring target = widen(url);
    SHELLEXECUTEINFOW info{sizeof info};
    info.fMask = SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return last_error();
    return {};
  }

  std::error_code reveal(const std::string& absolute_path) const override {
    std::wstring path = widen(absolute_path);
    std::wstring parent = path.substr(0, path.find_last_of(L"\\/"));
    CoInitialize(nullptr);
    PIDLIST_ABSOLUTE folder = ILCreateFromPathW(parent.c_str());
    PIDLIST_ABSOLUTE item = ILCreateFromPathW(path.c_str());
    std::error_code ec;
    if (!folder || !item) {
      ec = std::make_error_code(std::errc::invalid_argument);
    } else {
      // This points into `item` and is no copy, so `item` is freed only after the shell call.
      PCUITEMID_CHILD child = ILFindLastID(item);
      HRESULT hr = SHOpenFolderAndSelectItems(folder, 1, &child, 0);
      if (FAILED(hr)) ec = std::error_code(static_cast<int>(hr), std::system_category());
    }
    if (item) ILFree(item);
    if (folder) ILFree(folder);
    return ec;
  }
};

}  // namespace

const Opener& native_opener() {
  static const ShellOpener opener;
  return opener;
}

}  // namespace quarvel::platform
