#pragma once

// Shared modules loaded at run time: a part of the program that pulls in large libraries is
// built as a module and loaded only when it is needed, so runs that do not need it never map
// those libraries.

#include <expected>
#include <filesystem>
#include <string>

namespace quarvel::platform {

// Loads the module at `path` for the rest of the process's life (it is never unloaded: code
// and objects from it may be in use until the process ends) and returns the address of its
// exported `symbol`. All of the module's references are resolved at once, so a module that does
// not fit the program fails here and not later. The error is the system's text.
[[nodiscard]] std::expected<void*, std::string> load_module_symbol(
    const std::filesystem::path& path, const std::string& symbol);

// A module's file name on this system: "lib<name>.so", "<name>.dll".
std::string module_file_name(const std::string& name);

}  // namespace quarvel::platform
