#include "shell/plugins/autostart.h"

#include <sstream>
#include <system_error>

#include "common/atomic_write.h"
#include "common/path_parts.h"
#include "log/log.h"
#include "platform/desktop_registration.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace quarvel::shell::autostart {

namespace fs = std::filesystem;

namespace {

// Quoting of the desktop-entry Exec key: reserved characters inside double quotes.
std::string quote_exec(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (c == '\n' || c == '\r') continue;
    out += c;
  }
  return out + "\"";
}

std::string one_line(const std::string& s) {
  std::string out;
  for (char c : s) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace

Autostart::Autostart(fs::path entry, fs::path executable, std::vector<std::string> args,
                     std::string name)
    : entry_(std::move(entry)),
      executable_(std::move(executable)),
      args_(std::move(args)),
      name_(std::move(name)) {}

Autostart Autostart::unavailable(std::string reason) {
  Autostart a({}, {}, {}, {});
  a.unavailable_ = "autostart is unavailable: " + std::move(reason);
  return a;
}

Autostart Autostart::system_record(std::string name, fs::path executable,
                                   std::vector<std::string> args) {
  Autostart a({}, std::move(executable), std::move(args), std::move(name));
  a.system_record_ = true;
  return a;
}

Result<void> Autostart::enable() const {
  if (unavailable_) return std::unexpected(*unavailable_);
  // An entry without the program would start nothing, or whatever a relative name finds.
  if (executable_.empty() || !executable_.is_absolute())
    return std::unexpected(std::string("autostart is unavailable: the program's path is unknown"));
  if (system_record_) {
    auto set = platform::set_start_at_login(name_, platform::utf8_from_path(executable_), args_);
    if (!set) return std::unexpected("cannot record " + name_ + ": " + set.error().message());
    return {};
  }
  std::error_code ec;
  fs::create_directories(entry_.parent_path(), ec);
  if (ec)
    return std::unexpected("cannot create " + entry_.parent_path().string() + ": " + ec.message());
  std::string exec = quote_exec(executable_.string());
  for (const auto& a : args_) exec += " " + quote_exec(a);
  const std::string text =
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + one_line(name_) +
      "\nComment=" + one_line(name_) + " start-up\nExec=" + exec +
      "\nStartupNotify=false\nTerminal=false\n";
  // The session reads the entry at log-in; a half-written one must never be what it finds.
  if (auto written = common::write_file_atomically(entry_.string(), text); !written)
    return std::unexpected("cannot write " + entry_.string() + ": " +
                           written.error().code.message());
  return {};
}

Result<void> Autostart::disable() const {
  if (unavailable_) return std::unexpected(*unavailable_);
  if (system_record_) {
    auto removed = platform::remove_start_at_login(name_);
    if (!removed)
      return std::unexpected("cannot remove " + name_ + ": " + removed.error().message());
    return {};
  }
  std::error_code ec;
  fs::remove(entry_, ec);
  if (ec) return std::unexpected("cannot remove " + entry_.string() + ": " + ec.message());
  return {};
}

Result<bool> Autostart::is_enabled() const {
  if (unavailable_) return std::unexpected(*unavailable_);
  if (system_record_) {
    auto command = platform::start_at_login_command(name_);
    if (!command) return std::unexpected("cannot read " + name_ + ": " + command.error().message());
    return command->has_value();
  }
  std::error_code ec;
  bool exists = fs::exists(entry_, ec);
  if (ec) return std::unexpected("cannot read " + entry_.string() + ": " + ec.message());
  if (!exists) return false;
  // A desktop's start-up settings switch an entry off by marking it, not by removing it.
  // An entry is a short text file; a pipe or device in its place is refused, not waited on.
  auto text = platform::read_regular_file(platform::utf8_from_path(entry_), std::size_t{1} << 20);
  if (!text) return std::unexpected("cannot read " + entry_.string() + ": " + text.error().text());
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::erase_if(line, [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

Result<Plugin> init(MacosLauncher launcher, std::vector<std::string> args) {
  (void)launcher;
  PluginSpec spec;
  spec.name = "autostart";
  spec.setup = [args = std::move(args)](const AppHandle& app) -> Result<void> {
    const auto& c = app.config();
    const fs::path exe =
        platform::process_executable(platform::current_process_id()).value_or(fs::path());
    // The system's own record where it keeps one; a desktop entry where it does not.
    if (auto probe = platform::start_at_login_command(c.product_name);
        probe || probe.error() != std::errc::not_supported) {
      app.manage(std::make_shared<Autostart>(Autostart::system_record(c.product_name, exe, args)));
      return {};
    }
    auto config = app.path().config_dir();
    if (!config) {
      // Without a home folder there is nowhere to put the entry; that is no reason not to
      // start, so the switch stays off and says why when used.
      log::warn("shell::autostart", "autostart unavailable", {log::str("error", config.error())});
      app.manage(std::make_shared<Autostart>(Autostart::unavailable(config.error())));
      return {};
    }
    app.manage(std::make_shared<Autostart>(*config / "autostart" / (c.identifier + ".desktop"), exe,
                                           args, c.product_name));
    return {};
  };
  spec.invoke_handler = [](Invoke& invoke) {
    auto state = invoke.app().try_state<Autostart>();
    const auto& cmd = invoke.command();
    if (!state || (cmd != "enable" && cmd != "disable" && cmd != "is_enabled")) return false;
    if (cmd == "is_enabled") {
      auto r = state->is_enabled();
      r ? invoke.resolve(*r) : invoke.reject(r.error());
    } else {
      auto r = cmd == "enable" ? state->enable() : state->disable();
      r ? invoke.resolve(nullptr) : invoke.reject(r.error());
    }
    return true;
  };
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::autostart
