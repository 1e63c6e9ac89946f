#pragma once

// Patterns of the access data: window and web-view label globs, and the "url" and "path"
// patterns of scopes.

#include <string>
#include <string_view>
#include <vector>

namespace quarvel::context {

// A glob compiled once from its text.
//   "*"  any run of characters, but not across the separator when one is given;
//   "**" any run of characters, the separator included; "**/" (after a separator or at the
//        start) also matches nothing, so "a/**/b" matches "a/b";
//   "?"  one character that is not the separator.
// Every other character stands for itself, compared byte for byte. A wildcard matches a name
// that begins with a dot like any other name.
class Glob {
 public:
  explicit Glob(std::string_view pattern, char separator = '\0');
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }
  char separator() const { return separator_; }

 private:
  enum class Kind { literal, star, star_star, star_star_slash, any_one };
  struct Token {
    Kind kind;
    std::string literal;
  };
  std::string text_;
  char separator_;
  std::vector<Token> tokens_;
};

// Matches a "url" scope pattern against a URL that the front end names. The URL is parsed the
// way browsers do (common/url.h), and a plugin that acts on a URL must act on that parsed form,
// so the check and the request see the same host.
//
// A hierarchical pattern "scheme://authority[/path...]" is compared part by part: the scheme
// exactly (letter case aside); the host against the authority's host glob, with user
// information set aside, so "http://localhost:1@evil.example/" names the host evil.example; the
// port against the port glob, with the scheme's default port filled in when the URL names none
// ("http://localhost:*" admits "http://localhost/"); and, when the pattern has a path part, the
// path, query and fragment against it, with "/" as separator. A pattern without a port part
// admits every port, and one without a path part admits every path and query.
//
// A pattern without "//" ("mailto:*") compares the scheme exactly and globs the rest of the
// serialized URL. A text that does not parse as a URL matches nothing.
bool url_matches(std::string_view pattern, std::string_view url);

// Matches a "path" scope pattern ("/" as separator) against a path; "." and ".." segments of the
// path are resolved first, so a path cannot climb out of a folder that the pattern names. Where
// the system's file names ignore letter case (Windows), so does the match.
bool path_matches(std::string_view pattern, std::string_view path);

}  // namespace quarvel::context
