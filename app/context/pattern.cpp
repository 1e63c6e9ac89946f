/*
 * Compiles glob patterns into tokens and matches them against whole texts, then builds the URL and
 * path checks on top. A URL pattern is cut into scheme, host, port and remainder, each compared
 * with the matching part of the parsed URL; a path is normalised first and then matched as one
 * text. Input that cannot be parsed counts as no match, not as an error.
 */
#include "app/context/pattern.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "common/url.h"
#include "platform/path_text.h"

namespace quarvel::context {

Glob::Glob(std::string_view pattern, char separator) : text_(pattern), separator_(separator) {
  const bool has_sep = separator != '\0';
  for (std::size_t i = 0; i < pattern.size();) {
    char c = pattern[i];
    if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      bool at_segment_start = i == 0 || (has_sep && pattern[i - 1] == separator);
      if (has_sep && at_segment_start && i + 2 < pattern.size() && pattern[i + 2] == separator) {
        // The next segment's own stars ("**/*.png") are tokens of their own.
        tokens_.push_back({Kind::star_star_slash, {}});
        i += 3;
      } else {
        tokens_.push_back({Kind::star_star, {}});
        i += 2;
        // Further stars add nothing to a "**".
        while (i < pattern.size() && pattern[i] == '*') ++i;
      }
    } else if (c == '*') {
      tokens_.push_back({Kind::star, {}});
      ++i;
    } else if (c == '?') {
      tokens_.push_back({Kind::any_one, {}});
      ++i;
    } else {
      if (tokens_.empty() || tokens_.back().kind != Kind::literal)
        tokens_.push_back({Kind::literal, {}});
      tokens_.back().literal.push_back(c);
      ++i;
    }
  }
}

bool Glob::matches(std::string_view text) const {
  // next[j]: the tokens after the current one match text[j..]. Built from the last token back,
  // one row per token, so the cost is tokens x length whatever the input.
  const std::size_t n = text.size();
  const bool has_sep = separator_ != '\0';
  auto is_sep = [&](std::size_t j) { return has_sep && text[j] == separator_; };
  // Bytes rather than vector<bool>: the rows are read and written one cell at a time.
  std::vector<unsigned char> next(n + 1, 0), cur(n + 1, 0);
  // After the last token only the end of the text is accepted, so a pattern must cover all of it.
  // For "a*" on "abc" the rows run 0001, then 1111 after the star, then 1000 after the literal: a
  // match from position 0.
  next[n] = 1;
  for (auto t = tokens_.rbegin(); t != tokens_.rend(); ++t) {
    switch (t->kind) {
      case Kind::literal: {
        const auto& lit = t->literal;
        for (std::size_t j = 0; j <= n; ++j)
          cur[j] =
              j + lit.size() <= n && text.compare(j, lit.size(), lit) == 0 && next[j + lit.size()];
        break;
      }
      case Kind::any_one:
        for (std::size_t j = 0; j <= n; ++j) cur[j] = j < n && !is_sep(j) && next[j + 1];
        break;
      case Kind::star:
        cur[n] = next[n];
        // Runs from right to left because cur[j] needs cur[j + 1]: the star either stops at j or
        // consumes text[j] and continues.
        for (std::size_t j = n; j-- > 0;) cur[j] = next[j] || (!is_sep(j) && cur[j + 1]);
        break;
      case Kind::star_star:
        cur[n] = next[n];
        for (std::size_t j = n; j-- > 0;) cur[j] = next[j] || cur[j + 1];
        break;
      case Kind::star_star_slash: {
        // Nothing, or any run that ends with a separator.
        bool tail = false;
        cur[n] = next[n];
        for (std::size_t j = n; j-- > 0;) {
          tail = tail || (is_sep(j) && next[j + 1]);
          cur[j] = next[j] || tail;
        }
        break;
      }
    }
    // Each case fills the whole row, so the old values left in `cur` by the swap are never read.
    std::swap(cur, next);
  }
  return next[0] != 0;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

bool url_matches(std::string_view pattern, std::string_view url) {
  auto target = common::parse_url(url);
  if (!target) return false;
  auto colon = pattern.find(':');
  if (colon == std::string_view::npos || !valid_scheme(pattern.substr(0, colon))) return false;
  if (lower(pattern.substr(0, colon)) != target->scheme) return false;
  std::string_view after = pattern.substr(colon + 1);
  const std::string href = target->href();
  // Without "//" everything after the colon is one text with no separator, so "*" also crosses
  // '/'.
  if (!after.starts_with("//")) return Glob(after).matches(href.substr(target->scheme.size() + 1));
  if (!target->host || target->host->empty()) return false;
  after.remove_prefix(2);
  auto end = after.find('/');
  std::string_view authority = after.substr(0, end);
  std::string_view host = authority, port;
  // A bracketed IPv6 host keeps its colons; the port follows the closing bracket.
  auto search_from = authority.starts_with("[") ? authority.find(']') : 0;
  // In "[::1]:80" the search starts at the ']' and yields "[::1]" and "80". If the bracket is
  // never closed, the whole authority is taken as the host.
  if (search_from != std::string_view::npos) {
    if (auto pc = authority.find(':', search_from); pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
    }
  }
  // The host has no separator either: the star in "*.test" can cover "a.b", dots included.
  if (!Glob(lower(host)).matches(*target->host)) return false;
  // A pattern without a port accepts any port. When the URL has no known port, the empty text is
  // compared, which "*" matches and "?" does not.
  if (!port.empty()) {
    auto p = target->port_or_default();
    if (!Glob(port).matches(p ? std::to_string(*p) : std::string())) return false;
  }
  if (end == std::string_view::npos) return true;
  std::string rest = target->path;
  if (target->query) rest += "?" + *target->query;
  if (target->fragment) rest += "#" + *target->fragment;
  return Glob(after.substr(end), '/').matches(rest);
}

bool path_matches(std::string_view pattern, std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  std::string normal = platform::path_from_utf8(path).lexically_normal().generic_string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  // Where the system ignores letter case in names, so does the check.
  return Glob(platform::path_case_key(pattern), '/').matches(platform::path_case_key(normal));
}

}  // namespace quarvel::context
