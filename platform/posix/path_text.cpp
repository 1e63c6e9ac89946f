#include "platform/path_text.h"

namespace quarvel::platform {

// Paths are bytes here: the text is taken as it is.
std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string utf8_from_path(const std::filesystem::path& path) {
  return path.native();
}

// Names are compared byte for byte here.
std::string path_case_key(std::string_view text) {
  return std::string(text);
}

}  // namespace quarvel::platform
