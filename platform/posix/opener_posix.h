#pragma once

// The POSIX opener with its helper programs spelled out, so they can be replaced.

#include <memory>
#include <string>
#include <vector>

#include "platform/opener.h"

namespace quarvel::platform::posix {

struct OpenerPrograms {
  // Tried in order; a program that is not installed passes to the next. The path is appended.
  std::vector<std::vector<std::string>> open = {{"xdg-open"}, {"gio", "open"}};
  // Asks the file manager to show items; the GVariant list of file URIs and an empty startup
  // id are appended. When it fails, the entry's folder is opened instead.
  std::vector<std::string> show_items = {"gdbus",
                                         "call",
                                         "--session",
                                         "--timeout",
                                         "5",
                                         "--dest",
                                         "org.freedesktop.FileManager1",
                                         "--object-path",
                                         "/org/freedesktop/FileManager1",
                                         "--method",
                                         "org.freedesktop.FileManager1.ShowItems"};
};

std::unique_ptr<Opener> make_opener(OpenerPrograms programs);

// file:// URI of an absolute path; every byte outside the unreserved set and "/" is
// percent-encoded, so the URI can sit inside a quoted GVariant string as it is.
std::string file_uri(const std::string& absolute_path);

}  // namespace quarvel::platform::posix
