#include "plugins/misc/src/text_files.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/atomic_write.h"
#include "common/base64.h"
#include "common/io_error.h"
#include "common/path_parts.h"
#include "common/utf8.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "plugins/misc/src/fs_commands.h"

namespace quarvel::misc {
namespace {

using common::IoError;

// A text handed to the page whole; far above any text file a page works with, and a bound on
// what one file can make the program hold.
constexpr std::size_t kMaxTextFileBytes = std::size_t{256} << 20;

[[nodiscard]] std::expected<std::string, IoError> read_all(const std::string& path) {
  if (auto err = nul_in_path(path)) return std::unexpected(*err);
  // A pipe or a device at the path is refused at once instead of holding the task.
  auto text = platform::read_regular_file(path, kMaxTextFileBytes);
  if (!text) {
    if (text.error().kind == platform::ReadFileError::Kind::system)
      return std::unexpected(IoError(text.error().code));
    return std::unexpected(IoError::fixed(text.error().text()));
  }
  return std::move(*text);
}

[[nodiscard]] std::expected<std::string, IoError> read_text(const std::string& path) {
  auto bytes = read_all(path);
  if (!bytes) return bytes;
  if (!common::is_valid_utf8(*bytes))
    return std::unexpected(IoError::fixed("stream did not contain valid UTF-8"));
  return bytes;
}

std::optional<IoError> create_parent(const std::string& path) {
  auto parent = common::path_parent(path);
  if (!parent || parent->empty()) return std::nullopt;
  if (auto err = nul_in_path(*parent)) return err;
  std::error_code ec;
  std::filesystem::create_directories(platform::path_from_utf8(*parent), ec);
  if (ec) return IoError(ec);
  return std::nullopt;
}

// The I/O error text of a failed atomic write, naming the temporary file when it holds the only
// copy of the content because the target is already gone.
std::string atomic_write_error_text(const common::AtomicWriteError& error) {
  std::string text = common::io_error_text(error.code);
  if (!error.kept_temp_path.empty()) text += " (content kept in " + error.kept_temp_path + ")";
  return text;
}

}  // namespace

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  auto text = read_text(path);
  if (!text)
    return std::unexpected("Failed to read file " + path + ": " + text.error().to_string());
  return std::move(*text);
}

std::expected<void, std::string> write_text_file(const std::string& path,
                                                 const std::string& content) {
  if (auto err = nul_in_path(path))
    return std::unexpected("Failed to write file " + path + " atomically: " + err->to_string());
  if (auto r = common::write_file_atomically(path, content); !r)
    return std::unexpected("Failed to write file " + path +
                           " atomically: " + atomic_write_error_text(r.error()));
  return {};
}

std::expected<void, std::string> append_text_file(const std::string& path,
                                                  const std::string& content) {
  if (auto err = create_parent(path))
    return std::unexpected("Failed to create directory: " + err->to_string());
  if (auto err = nul_in_path(path))
    return std::unexpected("Failed to open file " + path + ": " + err->to_string());
  if (auto r = platform::append_to_file(path, content); !r) {
    const std::string text = IoError(r.error().code).to_string();
    if (r.error().stage == platform::AppendError::Stage::open)
      return std::unexpected("Failed to open file " + path + ": " + text);
    return std::unexpected("Failed to append to file " + path + ": " + text);
  }
  return {};
}

std::expected<void, std::string> write_base64_file(const std::string& path,
                                                   const std::string& base64_content) {
  if (auto err = create_parent(path))
    return std::unexpected("Failed to create directory: " + err->to_string());
  auto bytes = common::base64_decode(base64_content);
  if (!bytes)
    return std::unexpected("Failed to decode Base64 content: " + bytes.error().to_string());
  if (auto err = nul_in_path(path))
    return std::unexpected("Failed to write binary file " + path + ": " + err->to_string());
  // Through the atomic write, like text files: a write cut short by a crash or a full disk
  // leaves the old file whole instead of an empty or partial one.
  const std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto r = common::write_file_atomically(path, data); !r)
    return std::unexpected("Failed to write binary file " + path + ": " +
                           atomic_write_error_text(r.error()));
  return {};
}

TextsByPath batch_read_text_files(const std::vector<std::string>& paths) {
  // Reads run side by side so one slow file does not hold up the others; the pool is bounded
  // so a long list cannot start thousands of threads.
  std::vector<std::optional<std::string>> results(paths.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < paths.size(); i = next++) {
      auto text = read_text(paths[i]);
      if (text) results[i] = std::move(*text);
    }
  };
  std::size_t count = std::min<std::size_t>(paths.size(), 8);
  {
    std::vector<std::jthread> pool;
    for (std::size_t i = 1; i < count; ++i) pool.emplace_back(worker);
    if (count > 0) worker();
  }
  TextsByPath out;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (results[i]) out[paths[i]] = std::move(*results[i]);
  return out;
}

nlohmann::json to_json(const TextsByPath& texts) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [path, text] : texts) out[path] = text;
  return out;
}

}  // namespace quarvel::misc
