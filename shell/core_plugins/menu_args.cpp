/*
 * Turns the handles pages send into menu nodes, and nodes back into handles. target_node packs the
 * `rid` and `kind` arguments into a pair for node_from_json, so both routes pass the same checks,
 * while node_handle goes the other way.
 */
#include "shell/core_plugins/menu_args.h"

#include "shell/args.h"

namespace quarvel::shell::core {

Result<std::shared_ptr<MenuNode>> node_from_json(const Invoke& invoke, std::string_view key,
                                                 const Json& value) {
  auto fail = [&](const std::string& cause) {
    return std::unexpected(args::invalid_args_text(key, invoke.command(), cause));
  };
  if (!value.is_array() || value.size() != 2 || !value[1].is_string())
    return fail(args::invalid_type(value, "a menu item written [rid, kind]"));
  auto rid = args::Decoder<ResourceId>::decode(value[0]);
  if (!rid) return fail(rid.error());
  // Looked up under the caller's own webview label, so a number belonging to another page does not
  // resolve here.
  auto node = Resources::of(invoke.app())
                  .get<MenuNode>(invoke.caller().webview_label, *rid, "menu or menu item");
  if (!node) return fail(node.error());
  const auto kind = value[1].get<std::string>();
  // A live number with the wrong kind is refused: [7, "Check"] fails when 7 is a Submenu.
  if (kind != kind_name((*node)->item_kind))
    return fail("resource id " + std::to_string(*rid) + " is a " +
                std::string(kind_name((*node)->item_kind)) + ", not a " + kind);
  return node;
}

Result<std::shared_ptr<MenuNode>> target_node(const Invoke& invoke) {
  auto rid = args::get<Json>(invoke, "rid");
  if (!rid) return std::unexpected(rid.error());
  auto kind = args::get<Json>(invoke, "kind");
  if (!kind) return std::unexpected(kind.error());
  // A bad `kind` is therefore also reported against `rid`.
  return node_from_json(invoke, "rid", Json::array({*rid, *kind}));
}

Json node_handle(const Invoke& invoke, const std::shared_ptr<MenuNode>& node) {
  return Json::array({add_resource(invoke, node), node->id, kind_name(node->item_kind)});
}

}  // namespace quarvel::shell::core
