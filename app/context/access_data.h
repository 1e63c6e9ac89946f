#pragma once

#include <string_view>

namespace quarvel::context {

// The manifests and capability grants (access.json), embedded when the program is built.
std::string_view access_data_json();

}  // namespace quarvel::context
