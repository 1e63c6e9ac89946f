#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarvel::common {

// Makes outside text safe to write on one log line: line breaks, tabs and other control
// characters become visible escapes ("\n", "\r", "\t", "\u001b", ...) and a backslash is
// doubled, so no input can end a record early or forge the start of another.
std::string escape_control(std::string_view text);

// The parts of `text` between dots, empty ones included: "a..b." gives "a", "", "b", "".
std::vector<std::string_view> split_on_dots(std::string_view text);

}  // namespace quarvel::common
