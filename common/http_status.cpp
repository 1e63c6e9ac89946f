/*
 * Turns an HTTP status code into its reason phrase, or into a short text of code and phrase. One
 * table sorted by code holds the phrases of both sets, each row with a mask of the sets it belongs
 * to. A lookup narrows the table to the rows of one code by binary search, then takes the first
 * row whose mask has the bit of the wanted set. The text form builds on that lookup and puts a
 * fixed placeholder where it comes back empty.
 */
#include "common/http_status.h"

#include <algorithm>
#include <array>

namespace quarvel::common {

namespace {

// Which sets a phrase belongs to, as a mask.
constexpr unsigned kRegistry = 1U << 0;
constexpr unsigned kRfc9110 = 1U << 1;
constexpr unsigned kBoth = kRegistry | kRfc9110;

// Any value other than rfc9110 gets the registry bit, so a set added to PhraseSet reads registry
// names until it has a branch here.
unsigned bit_of(PhraseSet set) {
  return set == PhraseSet::rfc9110 ? kRfc9110 : kRegistry;
}

struct Phrase {
  long code;
  // Views a string literal, so the view that reason_phrase returns stays valid for the whole run.
  std::string_view text;
  // Tested with a bitwise and: a kBoth row holds 3 (1 | 2) and answers for either set.
  unsigned sets;
};

// Sorted by code; a code RFC 9110 renamed stands twice, once for each set.
constexpr auto kPhrases = std::to_array<Phrase>({
    {100, "Continue", kBoth},
    {101, "Switching Protocols", kBoth},
    {102, "Processing", kRegistry},
    {103, "Early Hints", kRegistry},
    {200, "OK", kBoth},
    {201, "Created", kBoth},
    {202, "Accepted", kBoth},
    {203, "Non-Authoritative Information", kBoth},
    {204, "No Content", kBoth},
    {205, "Reset Content", kBoth},
    {206, "Partial Content", kBoth},
    {207, "Multi-Status", kRegistry},
    {208, "Already Reported", kRegistry},
    {226, "IM Used", kRegistry},
    {300, "Multiple Choices", kBoth},
    {301, "Moved Permanently", kBoth},
    {302, "Found", kBoth},
    {303, "See Other", kBoth},
    {304, "Not Modified", kBoth},
    {305, "Use Proxy", kBoth},
    {307, "Temporary Redirect", kBoth},
    {308, "Permanent Redirect", kBoth},
    {400, "Bad Request", kBoth},
    {401, "Unauthorized", kBoth},
    {402, "Payment Required", kBoth},
    {403, "Forbidden", kBoth},
    {404, "Not Found", kBoth},
    {405, "Method Not Allowed", kBoth},
    {406, "Not Acceptable", kBoth},
    {407, "Proxy Authentication Required", kBoth},
    {408, "Request Timeout", kBoth},
    {409, "Conflict", kBoth},
    {410, "Gone", kBoth},
    {411, "Length Required", kBoth},
    {412, "Precondition Failed", kBoth},
    {413, "Payload Too Large", kRegistry},
    {413, "Content Too Large", kRfc9110},
    {414, "URI Too Long", kBoth},
    {415, "Unsupported Media Type", kBoth},
    {416, "Range Not Satisfiable", kBoth},
    {417, "Expectation Failed", kBoth},
    {418, "I'm a teapot", kRegistry},
    {421, "Misdirected Request", kBoth},
    {422, "Unprocessable Entity", kRegistry},
    {422, "Unprocessable Content", kRfc9110},
    {423, "Locked", kRegistry},
    {424, "Failed Dependency", kRegistry},
    {425, "Too Early", kRegistry},
    {426, "Upgrade Required", kBoth},
    {428, "Precondition Required", kRegistry},
    {429, "Too Many Requests", kRegistry},
    {431, "Request Header Fields Too Large", kRegistry},
    {451, "Unavailable For Legal Reasons", kRegistry},
    {500, "Internal Server Error", kBoth},
    {501, "Not Implemented", kBoth},
    {502, "Bad Gateway", kBoth},
    {503, "Service Unavailable", kBoth},
    {504, "Gateway Timeout", kBoth},
    {505, "HTTP Version Not Supported", kBoth},
    {506, "Variant Also Negotiates", kRegistry},
    {507, "Insufficient Storage", kRegistry},
    {508, "Loop Detected", kRegistry},
    {510, "Not Extended", kRegistry},
    {511, "Network Authentication Required", kRegistry},
});

// The binary search needs this order, so a row added out of place stops the build instead of
// making codes unfindable. Equal neighbours, such as the two 413 rows, pass.
static_assert(std::ranges::is_sorted(kPhrases, {}, &Phrase::code));

}  // namespace

std::string_view reason_phrase(long code, PhraseSet set) {
  const unsigned bit = bit_of(set);
  // For 413 the range holds two rows, for 404 one and for 599 none.
  auto [first, last] = std::ranges::equal_range(kPhrases, code, {}, &Phrase::code);
  auto it = std::find_if(first, last, [bit](const Phrase& p) { return (p.sets & bit) != 0; });
  // Reached with last both for an unlisted code and for one listed only in the other set, such as
  // 429 under rfc9110.
  return it == last ? std::string_view() : it->text;
}

std::string status_text(long code, PhraseSet set) {
  const auto phrase = reason_phrase(code, set);
  std::string text = std::to_string(code);
  // Fills up to three digits, so 7 becomes "007". Negative codes are left alone, as the zeros
  // would land before the minus sign.
  if (code >= 0 && text.size() < 3) text.insert(0, 3 - text.size(), '0');
  text += ' ';
  text += phrase.empty() ? std::string_view("<unknown status code>") : phrase;
  return text;
}

}  // namespace quarvel::common
