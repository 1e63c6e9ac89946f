#pragma once

// HTTP status codes as error texts show them: the code, a blank and the standard reason phrase
// ("404 Not Found"), or "<unknown status code>" in place of a phrase the code does not have.

#include <string>
#include <string_view>

namespace quarvel::common {

// The standard reason phrase; empty for a code without one.
std::string_view reason_phrase(long code);

// "404 Not Found", "599 <unknown status code>".
std::string status_text(long code);

}  // namespace quarvel::common
