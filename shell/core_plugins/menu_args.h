#pragma once

// Arguments shared by the menu and tray commands.

#include <optional>
#include <string_view>

#include "shell/core_plugins/menu_model.h"

namespace quarvel::shell::core {

// A menu or item the calling page holds, written [rid, kind]. The kind must be the item's own.
[[nodiscard]] Result<std::shared_ptr<MenuNode>> node_from_json(const Invoke& invoke,
                                                               std::string_view key,
                                                               const Json& value);
// The target of most menu commands: the arguments `rid` and `kind`.
[[nodiscard]] Result<std::shared_ptr<MenuNode>> target_node(const Invoke& invoke);
// [rid, id, kind] for a new handle of the calling page on `node`.
Json node_handle(const Invoke& invoke, const std::shared_ptr<MenuNode>& node);

}  // namespace quarvel::shell::core
