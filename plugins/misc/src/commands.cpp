// The dispatcher: the groups' routes make one list, from which come the routing, the name list
// and the typed description, so no command can be routed without being described or described
// without a route.

#include "plugins/misc/src/commands.h"

#include <iterator>
#include <string_view>
#include <vector>

#include "plugins/misc/src/command_routes.h"

namespace quarvel::misc {

namespace {

using routing::Route;

const std::vector<Route>& routes() {
  static const std::vector<Route> table = [] {
    std::vector<Route> all;
    for (auto group : {routing::system_routes, routing::file_routes, routing::desktop_routes}) {
      auto routes = group();
      all.insert(all.end(), std::make_move_iterator(routes.begin()),
                 std::make_move_iterator(routes.end()));
    }
    return all;
  }();
  return table;
}

}  // namespace

std::span<const std::string_view> misc_command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& route : routes()) out.push_back(route.description.name);
    return out;
  }();
  return names;
}

std::vector<shell::TypedCommand> misc_command_descriptions() {
  std::vector<shell::TypedCommand> out;
  for (const auto& route : routes()) out.push_back(route.description);
  return out;
}

bool misc_invoke_handler(shell::Invoke& invoke) {
  for (const auto& route : routes()) {
    if (invoke.command() == route.description.name) {
      route.start(invoke);
      return true;
    }
  }
  return false;
}

}  // namespace quarvel::misc
