/*
 * Turns the files copied to the clipboard into a list of local paths. The platform is asked first;
 * if it gives no answer, a URI list is read through the shell and parsed. Both routes end in the
 * same filter, which checks the names against the disk and drops repeats.
 */
#include "plugins/misc/src/clipboard.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "common/utf8.h"
#include "platform/clipboard_files.h"
#include "platform/path_text.h"
#include "shell/clipboard.h"

namespace quarvel::misc {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a%20b" becomes "a b". A percent sign without two hex digits after it is kept as it stands. The
// result may be any bytes; nothing here checks for UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The local path of a file URI; empty for another scheme or another machine's file.
std::string local_path(std::string_view uri) {
  constexpr std::string_view scheme = "file:";
  if (uri.size() < scheme.size()) return {};
  // The scheme is matched without regard to case, so "FILE:" is accepted too.
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return {};
  std::string_view rest = uri.substr(scheme.size());
  // Cut before decoding, so that an escaped %23 or %3F in a file name survives as # or ?.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return {};
    rest = rest.substr(slash);
  }
  if (!rest.starts_with('/')) return {};
  return percent_decode(rest);
}

}  // namespace

std::vector<std::string> file_names_from_uri_list(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // On a last line without a newline the text becomes empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // A "copy" or "cut" line has no file scheme, so its path is empty and it is dropped here.
    if (auto path = local_path(line); !path.empty()) names.push_back(std::move(path));
  }
  return names;
}

std::vector<std::string> filter_clipboard_file_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& name : names) {
    std::error_code ec;
    // With the error code a missing or unreachable name counts as no file instead of throwing. The
    // original bytes are tested, before the lossy conversion.
    if (!std::filesystem::is_regular_file(platform::path_from_utf8(name), ec)) continue;
    std::string text = common::utf8_lossy(name);
    // Repeats are judged by the converted text, so names that differ only in invalid bytes can
    // count as one.
    if (seen.insert(text).second) out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string> read_clipboard_file_paths(const shell::AppHandle& app) {
  // An empty list from the platform is still an answer and is not followed by the URI list.
  if (auto names = platform::native_clipboard_file_names())
    return filter_clipboard_file_names(*names);
  auto list = shell::read_clipboard(app, {"text/uri-list", "x-special/gnome-copied-files"});
  if (!list) return {};
  return filter_clipboard_file_names(file_names_from_uri_list(*list));
}

}  // namespace quarvel::misc
