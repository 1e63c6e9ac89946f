#pragma once

// Hands paths to the desktop: open with the default program, open a folder in the file
// manager, show an entry selected in its folder. Programs are started directly with the path
// as one argument; no shell ever sees it.

#include <string>
#include <system_error>

namespace quarvel::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a folder in the file manager. Does not wait for the program.
  virtual std::error_code open_folder(const std::string& path) const = 0;
  // Opens a file with the program that handles its type. Does not wait for the program.
  virtual std::error_code open_with_default(const std::string& path) const = 0;
  // Shows the entry, given as an absolute path, selected in its folder.
  virtual std::error_code reveal(const std::string& absolute_path) const = 0;
  // Opens an absolute URL with the desktop's handler for its scheme. The caller has checked the
  // URL; it is handed over as one argument, never through a shell.
  virtual std::error_code open_url(const std::string& url) const {
    (void)url;
    return std::make_error_code(std::errc::operation_not_supported);
  }
};

const Opener& native_opener();

}  // namespace quarvel::platform
