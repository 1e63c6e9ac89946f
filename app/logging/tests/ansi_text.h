#pragma once

// A console line without its colour codes, to compare with the plain text it should show.

#include <regex>
#include <string>

namespace quarvel::app {

inline std::string strip_ansi(const std::string& s) {
  static const std::regex codes("\x1b\\[[0-9;]*m");
  return std::regex_replace(s, codes, "");
}

}  // namespace quarvel::app
