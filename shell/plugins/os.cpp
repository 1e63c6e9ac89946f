/*
 * Tells pages about the operating system from the platform's native facts. os() writes the line
 * ending into an init script once, when the plugin is made, while the other facts are looked up as
 * each command arrives and resolved at once.
 */
#include "common/strict_json.h"
#include "platform/facts_text.h"
#include "platform/process.h"
#include "platform/system_facts.h"
#include "shell/plugins/ready_made.h"

namespace quarvel::shell::plugins {
namespace {

// The facts a page reads synchronously, for text it builds itself.
std::string page_facts_script(const platform::SystemFacts& facts) {
  // JSON text escapes the line ending, so "\n" reaches the script as a backslash and an n inside
  // quotes, not as a raw break that would end the literal.
  const Json values = {{"eol", facts.end_of_line()}};
  return "Object.defineProperty(window, \"__QUARVEL_OS__\", {value: Object.freeze(" +
         common::json_text(values) + "), configurable: false, writable: false});";
}

std::string exe_extension() {
  // ".exe" becomes "exe"; an empty suffix stays empty, and front() must not be called on it.
  std::string suffix(platform::executable_suffix());
  if (!suffix.empty() && suffix.front() == '.') suffix.erase(0, 1);
  return suffix;
}

}  // namespace

Result<Plugin> os() {
  const auto& facts = platform::native_system_facts();
  PluginSpec spec;
  spec.name = "os";
  spec.js_init_scripts.push_back(page_facts_script(facts));
  // The handler keeps a reference, so the facts object must outlive the plugin.
  spec.invoke_handler = [&facts](Invoke& inv) {
    const auto& cmd = inv.command();
    if (cmd == "platform") return inv.resolve(facts.platform()), true;
    if (cmd == "family") return inv.resolve(facts.family()), true;
    if (cmd == "arch") return inv.resolve(platform::compiled_machine_arch()), true;
    if (cmd == "os_type") return inv.resolve(facts.os_type()), true;
    if (cmd == "exe_extension") return inv.resolve(exe_extension()), true;
    if (cmd == "version") return inv.resolve(facts.os_version().value_or("unknown")), true;
    if (cmd == "locale") {
      auto locale = facts.ui_locale();
      inv.resolve(locale ? Json(*locale) : Json(nullptr));
      return true;
    }
    return false;
  };
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::plugins
