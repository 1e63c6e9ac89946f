#include <string>

#include "common/url.h"

// The setters reparse the URL with the new component in place. Characters that the whole-URL
// parse would treat differently from the component's own parse — trimmed leading or trailing
// blanks and controls, "?" and "#" that would start another component — are percent-encoded
// first, exactly as the component's parse encodes them.

namespace quarvel::common {

namespace {

std::string authority_prefix(const Url& url) {
  std::string out = url.scheme + "://";
  if (!url.username.empty() || !url.password.empty()) {
    out += url.username;
    if (!url.password.empty()) out += ":" + url.password;
    out += "@";
  }
  out += *url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  return out;
}

void append_escaped(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto byte = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// Escapes what the whole-URL parse would not leave inside the component; tabs and line breaks
// stay, as both parses drop them.
std::string protect(std::string_view text, bool in_path) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    const bool dropped = c == '\t' || c == '\n' || c == '\r';
    if ((byte < 0x20 && !dropped) || c == ' ' || c == '#' || (in_path && c == '?')) {
      append_escaped(out, c);
    } else {
      out += c;
    }
  }
  return out;
}

[[nodiscard]] std::expected<Url, std::string> rebuild(const Url& url, const std::string& path,
                                                      const std::optional<std::string>& query) {
  std::string text = authority_prefix(url) + path;
  if (query) text += "?" + *query;
  if (url.fragment) text += "#" + *url.fragment;
  return parse_url(text);
}

}  // namespace

std::expected<Url, std::string> with_path(const Url& url, std::string_view path) {
  if (!url.host || url.opaque_path)
    return std::unexpected(std::string("the URL has no host to keep a path under"));
  std::string protected_path = protect(path, true);
  const bool separator_first =
      !protected_path.empty() &&
      (protected_path.front() == '/' || (url.is_special() && protected_path.front() == '\\'));
  // A URL with a host always serialises its path from the root.
  if (!separator_first && (url.is_special() || !protected_path.empty()))
    protected_path.insert(protected_path.begin(), '/');
  return rebuild(url, protected_path, url.query);
}

std::expected<Url, std::string> with_query(const Url& url, std::optional<std::string_view> query) {
  if (!url.host || url.opaque_path)
    return std::unexpected(std::string("the URL has no host to keep a query under"));
  std::optional<std::string> q;
  if (query) q = protect(*query, false);
  return rebuild(url, url.path, q);
}

}  // namespace quarvel::common
