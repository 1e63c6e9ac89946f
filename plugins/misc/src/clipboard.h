#pragma once

// read_clipboard_file_paths: the paths of the files copied to the clipboard (for instance in a
// file manager), existing regular files only, in the clipboard's order and each once.

#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace quarvel::misc {

// The local file names of a URI list (text/uri-list, or a file manager's copied-files target
// whose first line says "copy" or "cut"): file URIs of this machine, percent-decoded. Other
// lines are skipped.
std::vector<std::string> file_names_from_uri_list(std::string_view text);

// Keeps names of existing regular files (links followed), as texts (invalid UTF-8 becomes
// U+FFFD), each once at its first position.
std::vector<std::string> filter_clipboard_file_names(const std::vector<std::string>& names);

// Never fails: a clipboard without a file list, or none at all, gives an empty list.
std::vector<std::string> read_clipboard_file_paths(const shell::AppHandle& app);

}  // namespace quarvel::misc
