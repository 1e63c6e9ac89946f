#pragma once

// The two result pages of the sign-in callback: complete HTML documents that load nothing else
// and choose their texts from the browser's preferred language.

#include <string_view>

namespace quarvel::auth_server {

std::string_view success_page();
std::string_view failure_page();

}  // namespace quarvel::auth_server
