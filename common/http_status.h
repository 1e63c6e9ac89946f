#pragma once

// HTTP status codes as error texts show them: the code, a blank and the standard reason phrase
// ("404 Not Found"), or "<unknown status code>" in place of a phrase the code does not have.

#include <string>
#include <string_view>

namespace quarvel::common {

// Which standard names the phrases. `registry`: the names long in use, for every code the
// status registry holds ("413 Payload Too Large"). `rfc9110`: only the codes RFC 9110 itself
// defines, under its names ("413 Content Too Large", "422 Unprocessable Content"); the codes
// other RFCs added (429, 431, ...) have no phrase there.
enum class PhraseSet { registry, rfc9110 };

// The standard reason phrase; empty for a code without one.
std::string_view reason_phrase(long code, PhraseSet set = PhraseSet::registry);

// "404 Not Found", "599 <unknown status code>"; the code has at least three digits.
std::string status_text(long code, PhraseSet set = PhraseSet::registry);

}  // namespace quarvel::common
