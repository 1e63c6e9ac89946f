#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace quarvel::platform {

// The user's profile folder as the account database records it; HOME and USERPROFILE play no
// part, so a changed environment cannot redirect it.
[[nodiscard]] std::expected<std::string, std::error_code> home_dir();

}  // namespace quarvel::platform
