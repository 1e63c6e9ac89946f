// The path watcher over ReadDirectoryChangesW: one overlapped read loop on the watcher's own
// thread. A file is watched through its folder, with the folder's other entries filtered out.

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
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  void run() {
    std::vector<DWORD> buffer(16 * 1024);
    const UniqueHandle done = own(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = raw(done);
    const DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                         FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                         FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
    for (;;) {
      ResetEvent(overlapped.hEvent);
      if (!ReadDirectoryChangesW(raw(folder_), buffer.data(),
                                 static_cast<DWORD>(buffer.size() * sizeof(DWORD)), recursive_,
                                 filter, nullptr, &overlapped, nullptr)) {
        callback_(std::unexpected(error_text(GetLastError())));
        break;
      }
      HANDLE waits[2] = {overlapped.hEvent, raw(stop_)};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(raw(folder_), &overlapped);
        DWORD ignored = 0;
        GetOverlappedResult(raw(folder_), &overlapped, &ignored, TRUE);
        break;
      }
      DWORD bytes = 0;
      if (!GetOverlappedResult(raw(folder_), &overlapped, &bytes, FALSE)) {
        callback_(std::unexpected(error_text(GetLastError())));
        break;
      }
      if (bytes == 0) {  // the system's buffer overflowed: something changed
        callback_(WatchNotification{});
        continue;
      }
      WatchNotification batch;
      const auto* base = reinterpret_cast<const std::byte*>(buffer.data());
      for (DWORD offset = 0;;) {
        const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + offset);
        std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
        if (only_.empty() ||
            CompareStringOrdinal(name.c_str(), -1, only_.c_str(), -1, TRUE) == CSTR_EQUAL)
          batch.paths.push_back(root_ + "\\" + win32::narrow(name));
        if (info->NextEntryOffset == 0) break;
        offset += info->NextEntryOffset;
      }
      if (!batch.paths.empty()) callback_(std::move(batch));
    }
  }

  WatchCallback callback_;
  UniqueHandle stop_;
  UniqueHandle folder_;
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
