/*
 * Checks the status line text for a code under two sets of phrases, the default one and that of
 * RFC 9110, by running each code through both.
 */
#include "common/http_status.h"

#include <gtest/gtest.h>

namespace quarvel::common {
namespace {

TEST(HttpStatus, PhrasesDifferOnlyWhereTheNewerStandardRenamedOrLeftOut) {
  struct Case {
    long code;
    std::string_view registry;
    std::string_view rfc9110;
  };
  // A code without a phrase in the chosen set still gives a full text, with the code padded to
  // three digits: 0 becomes "000". So 429 is known to one set and unknown to the other.
  for (const auto& c :
       {Case{200, "200 OK", "200 OK"},
        Case{203, "203 Non-Authoritative Information", "203 Non-Authoritative Information"},
        Case{404, "404 Not Found", "404 Not Found"},
        Case{413, "413 Payload Too Large", "413 Content Too Large"},
        Case{422, "422 Unprocessable Entity", "422 Unprocessable Content"},
        Case{429, "429 Too Many Requests", "429 <unknown status code>"},
        Case{103, "103 Early Hints", "103 <unknown status code>"},
        Case{511, "511 Network Authentication Required", "511 <unknown status code>"},
        Case{599, "599 <unknown status code>", "599 <unknown status code>"},
        Case{0, "000 <unknown status code>", "000 <unknown status code>"}}) {
    EXPECT_EQ(status_text(c.code), c.registry) << c.code;
    EXPECT_EQ(status_text(c.code, PhraseSet::rfc9110), c.rfc9110) << c.code;
  }
  // The bare phrase of a code without one is empty, not the placeholder.
  EXPECT_EQ(reason_phrase(306), "");
}

}  // namespace
}  // namespace quarvel::common
