#pragma once

// Random identifiers.

#include <string>

namespace quarvel::common {

// A UUID version 4 from the system's random source, in its 36-character lower-case hyphenated
// form ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", y one of 8, 9, a, b).
std::string uuid_v4();

}  // namespace quarvel::common
