// The store's files: any bytes are read as a store's entries or refused. Entries that were read
// are taken again by a store's set, saved, and read back equal: what a store holds always loads
// again.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "shell/plugins/store.h"

namespace {

namespace fs = std::filesystem;
using namespace quarvel::shell;

// A folder of this process's own. libFuzzer ends without running exit handlers, so the folders
// of earlier runs that have ended are removed here instead.
const fs::path& folder() {
  static const fs::path made = [] {
    const std::string prefix = "quarvel-store-fuzz-";
    std::error_code ec;
    std::vector<fs::path> ended;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(prefix)) continue;
      const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        ended.push_back(entry.path());
    }
    for (const auto& path : ended) fs::remove_all(path, ec);
    fs::path own = fs::temp_directory_path() / (prefix + std::to_string(::getpid()));
    fs::create_directories(own);
    return own;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path given = folder() / "given.json";
  {
    std::ofstream out(given, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto read = store::read_store_file(given);
  if (!read) return 0;
  if (!read->has_value() || !(*read)->is_object()) std::abort();

  const fs::path saved = folder() / "saved.json";
  store::Store copy(1, saved, {.auto_save = std::nullopt}, Json::object(), nullptr);
  for (const auto& [key, value] : (*read)->items())
    if (!copy.set(key, value)) std::abort();
  if (!copy.save()) std::abort();
  auto again = store::read_store_file(saved);
  if (!again || !again->has_value() || **again != **read) std::abort();
  return 0;
}
