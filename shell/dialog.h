#pragma once

// The desktop's own dialogs: a message with buttons, and file choosers to open and to save.
// They are shown through the backend on the event loop and answered later, without a nested
// loop, so the page and the rest of the application keep running while one is open.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/types.h"

namespace quarvel::shell {

class AppHandle;

enum class MessageKind { info, warning, error };

struct MessageButton {
  enum class Role { ok, cancel, yes, no };
  Role role = Role::ok;
  std::string label;
};

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
  std::vector<MessageButton> buttons;  // in the order they read, never empty
  std::string parent;                  // the window it belongs to; empty for none
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
};

struct FileDialog {
  enum class Mode { open, save };
  Mode mode = Mode::open;
  std::string title;
  std::optional<std::string> default_path;  // a folder to start in, or a file to preselect
  std::vector<FileFilter> filters;
  bool multiple = false;   // open only
  bool directory = false;  // open only: folders in place of files
  bool can_create_directories = true;
  std::string parent;
};

// The index of the button chosen; none when the dialog was closed without one.
using MessageAnswer = std::function<void(Result<std::optional<std::size_t>>)>;
// The paths chosen; none when the dialog was cancelled.
using FileAnswer = std::function<void(Result<std::optional<std::vector<std::string>>>)>;

// Show the dialog from any thread; `done` runs once, on the event loop.
void show_message_dialog(const AppHandle& app, MessageDialog dialog, MessageAnswer done);
void show_file_dialog(const AppHandle& app, FileDialog dialog, FileAnswer done);

}  // namespace quarvel::shell
