// The archive commands' outer layer, and the helpers packing (zip_pack.cpp) and extracting
// (zip_extract.cpp) share.

#include "plugins/misc/src/zip_commands.h"

#include <exception>

#include "common/io_error.h"
#include "common/path_parts.h"
#include "common/utf8.h"
#include "log/log.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "plugins/misc/src/fs_commands.h"
#include "plugins/misc/src/zip_support.h"

namespace quarvel::misc {

namespace zip_support {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "quarvel_misc::commands";
}  // namespace

bool has_nul(std::string_view path) {
  return nul_in_path(path).has_value();
}

// Call only when has_nul() is true for the same path: the optional is dereferenced without a
// check.
std::string nul_text(std::string_view path) {
  return nul_in_path(path)->to_string();
}

std::string text_of(const fs::path& path) {
  return common::utf8_lossy(platform::utf8_from_path(path));
}

std::string error_text(const std::error_code& code) {
  return common::io_error_text(code);
}

// The logging facade escapes control characters and backslashes itself; escaping here as well
// would double every backslash of a path in the record.
void log_info(const std::string& message) {
  log::info(kLogTarget, message);
}
void log_warn(const std::string& message) {
  log::warn(kLogTarget, message);
}

// A failed lookup counts as not a folder, so callers cannot tell a missing path from an unreadable
// one.
bool is_folder(const fs::path& path) {
  auto info = platform::file_info(platform::utf8_from_path(path));
  return info && info->kind == platform::FileKind::directory;
}

// Tries the full path first and climbs only when a parent is missing. For a/b/c with only a
// present, the first attempt fails, the recursion makes a/b, and the retry makes c. An empty path
// succeeds without doing anything.
std::error_code create_dir_all(const fs::path& path) {
  if (path.empty()) return {};
  std::error_code ec = platform::create_directory(platform::utf8_from_path(path));
  if (!ec) return {};
  // An existing folder is success, but anything else of that name keeps the error.
  if (platform::is_already_exists(ec)) return is_folder(path) ? std::error_code{} : ec;
  if (!platform::is_missing(ec)) return ec;
  const fs::path parent = path.parent_path();
  // Stops the climb at the top, where a relative path has no parent left and a root is its own
  // parent.
  if (parent.empty() || parent == path) return ec;
  if (auto e = create_dir_all(parent)) return e;
  ec = platform::create_directory(platform::utf8_from_path(path));
  if (!ec) return {};
  // The folder may have been made by someone else since the first attempt, which also counts as
  // success.
  return platform::is_already_exists(ec) && is_folder(path) ? std::error_code{} : ec;
}

}  // namespace zip_support

namespace {

// Turns an exception from the body into an error with the prefix, so a runtime_error saying "disk
// gone" under "Extraction task failed: " gives "Extraction task failed: disk gone". Errors the
// body returns pass through without the prefix.
template <class Body>
[[nodiscard]] ZipAnswer run_task(std::string_view failed_prefix, Body&& body) {
  try {
    // The body runs on the calling thread and ends before this returns, so the lambdas below can
    // capture their arguments by reference.
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(failed_prefix) + e.what());
  } catch (...) {
    return std::unexpected(std::string(failed_prefix) + "background task failed");
  }
}

}  // namespace

ZipAnswer zip_directory(const std::string& source_dir, const std::string& output_zip_path) {
  return run_task("ZIP directory task failed: ",
                  [&] { return zip_directory_blocking(source_dir, output_zip_path); });
}

ZipAnswer extract_zip(const std::string& zip_path, const std::string& dest_dir) {
  return run_task("Extraction task failed: ",
                  [&] { return extract_zip_blocking(zip_path, dest_dir); });
}

ZipAnswer create_recent_files_zip(const std::string& source_dir, const std::string& output_path,
                                  std::uint32_t lookback_days) {
  return run_task("ZIP creation task failed: ", [&] {
    return recent_files_zip_blocking(source_dir, output_path, lookback_days);
  });
}

}  // namespace quarvel::misc
