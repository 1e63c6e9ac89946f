/*
 * Checks the name before a Plugin is built; the constructor is private, so outside code has to go
 * through create.
 */
#include "shell/plugin.h"

namespace quarvel::shell {

bool Plugin::valid_name(std::string_view name) {
  // "my-plugin2" passes; "2fast" and "-x" already fail on their first character.
  if (name.empty() || name.front() < 'a' || name.front() > 'z') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<Plugin> Plugin::create(PluginSpec spec) {
  if (!valid_name(spec.name))
    return std::unexpected("invalid plugin name `" + spec.name +
                           "`: use lower-case letters, digits and \"-\", starting with a letter");
  return Plugin(std::move(spec));
}

}  // namespace quarvel::shell
