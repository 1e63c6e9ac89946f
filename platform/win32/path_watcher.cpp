// The path watcher over ReadDirectoryChangesW: one overlapped read loop on the watcher's own
// thread, whose first read is made before watch() returns. A file is watched through its
// folder, with the folder's other entries filtered out.

#include "platform/path_watcher.h"

#include <windows.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32/handles.h"
#include "platform/win32/wide.h"

namespace quarvel::platform {

namespace {

using win32::own;
using win32::raw;

std::string error_text(DWORD code) {
  wchar_t* text = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = text ? text : L"";
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                              message.back() == L' ' || message.back() == L'.'))
    message.pop_back();
  return win32::narrow(message) + " (os error " + std::to_string(code) + ")";
}

class DirectoryWatcher final : public PathWatcher {
 public:
  explicit DirectoryWatcher(WatchCallback callback)
      : callback_(std::move(callback)), stop_(own(CreateEventW(nullptr, TRUE, FALSE, nullptr))) {}

  ~DirectoryWatcher() override {
    SetEvent(raw(stop_));
    if (thread_.joinable()) thread_.join();
    callback_ = nullptr;
  }

  std::expected<void, std::string> watch(const std::string& path, bool recursive) override {
    std::wstring target = win32::widen(path);
    std::wstring folder = target;
    if (!recursive) {
      // A file: its folder, filtered to its name.
      auto cut = target.find_last_of(L"\\/");
      folder = cut == std::wstring::npos ? L"." : target.substr(0, cut == 0 ? 1 : cut);
      only_ = cut == std::wstring::npos ? target : target.substr(cut + 1);
    }
    folder_ = own(CreateFileW(
        folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!folder_) return std::unexpected(error_text(GetLastError()));
    root_ = recursive ? path : win32::narrow(folder);
    recursive_ = recursive;
    done_ = own(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done_) return std::unexpected(error_text(GetLastError()));
    overlapped_.hEvent = raw(done_);
    // The system gathers changes only once a read is pending: the first one is made here, so
    // that nothing done after watch() returns can go unreported.
    if (!start_read()) return std::unexpected(error_text(GetLastError()));
    // Windows watches the whole tree from here on. Wine extends a tree's watch only to the
    // folders created after it began and to those opened since: each folder already there is
    // opened once, which costs Windows one open per folder at the start of the watch.
    if (recursive) touch_subfolders(folder);
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  // Opens and closes every folder beneath `root` (links are not followed).
  static void touch_subfolders(const std::wstring& root) {
    std::vector<std::wstring> pending{root};
    while (!pending.empty()) {
      const std::wstring dir = pending.back();
      pending.pop_back();
      WIN32_FIND_DATAW data;
      HANDLE find = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &data,
                                     FindExSearchNameMatch, nullptr, 0);
      if (find == INVALID_HANDLE_VALUE) continue;
      do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;
        const std::wstring sub = dir + L"\\" + name;
        const UniqueHandle opened =
            own(CreateFileW(sub.c_str(), FILE_LIST_DIRECTORY,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        pending.push_back(sub);
      } while (FindNextFileW(find, &data));
      FindClose(find);
    }
  }

  [[nodiscard]] bool start_read() {
    ResetEvent(overlapped_.hEvent);
    constexpr DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                             FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                             FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
    return ReadDirectoryChangesW(raw(folder_), buffer_.data(),
                                 static_cast<DWORD>(buffer_.size() * sizeof(DWORD)), recursive_,
                                 filter, nullptr, &overlapped_, nullptr) != 0;
  }

  void run() {
    for (;;) {
      HANDLE waits[2] = {overlapped_.hEvent, raw(stop_)};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(raw(folder_), &overlapped_);
        DWORD ignored = 0;
        GetOverlappedResult(raw(folder_), &overlapped_, &ignored, TRUE);
        break;
      }
      DWORD bytes = 0;
      if (!GetOverlappedResult(raw(folder_), &overlapped_, &bytes, FALSE)) {
        callback_(std::unexpected(error_text(GetLastError())));
        break;
      }
      WatchNotification batch;
      if (bytes != 0) {
        const auto* base = reinterpret_cast<const std::byte*>(buffer_.data());
        for (DWORD offset = 0;;) {
          const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + offset);
          std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
          if (only_.empty() ||
              CompareStringOrdinal(name.c_str(), -1, only_.c_str(), -1, TRUE) == CSTR_EQUAL)
            batch.paths.push_back(root_ + "\\" + win32::narrow(name));
          if (info->NextEntryOffset == 0) break;
          offset += info->NextEntryOffset;
        }
      }
      // The next read is pending before anyone hears of this batch.
      const bool reading = start_read();
      const DWORD read_error = reading ? 0 : GetLastError();
      if (bytes == 0) {
        callback_(WatchNotification{});  // the system's buffer overflowed: something changed
      } else if (!batch.paths.empty()) {
        callback_(std::move(batch));
      }
      if (!reading) {
        callback_(std::unexpected(error_text(read_error)));
        break;
      }
    }
  }

  WatchCallback callback_;
  UniqueHandle stop_;
  UniqueHandle folder_;
  UniqueHandle done_;
  OVERLAPPED overlapped_{};
  std::vector<DWORD> buffer_ = std::vector<DWORD>(16 * 1024);
  std::string root_;
  std::wstring only_;
  bool recursive_ = false;
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<PathWatcher>, std::string> create_path_watcher(
    WatchCallback callback) {
  return std::make_unique<DirectoryWatcher>(std::move(callback));
}

}  // namespace quarvel::platform
