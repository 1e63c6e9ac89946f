#pragma once

// How one misc command runs, shared by the groups of command bodies: its arguments are decoded
// in the order given, the body runs, and its result or error is the answer. A route pairs a
// command's typed description with the function that starts it; each group hands its routes to
// the dispatcher (commands.cpp), which keeps them in one list.

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "shell/app.h"
#include "shell/args.h"
#include "shell/channel.h"
#include "shell/ipc.h"
#include "shell/typed_registry.h"

namespace quarvel::misc::routing {

using shell::AppHandle;
using shell::Invoke;
using shell::Json;
using Answer = std::expected<Json, std::string>;

inline constexpr std::string_view kLostJob = "background task failed";

// ------------------------------------------------------------------------------ arguments

template <class T>
struct Req {
  using value = T;
  using type = T;
  static constexpr bool optional = false;
  std::string_view key;
};

template <class T>
struct Opt {
  using value = T;
  using type = std::optional<T>;
  static constexpr bool optional = true;
  std::string_view key;
};

template <class Arg>
[[nodiscard]] shell::Result<typename Arg::type> fetch(const Invoke& invoke, const Arg& arg) {
  if constexpr (std::is_same_v<typename Arg::type, shell::Channel>)
    return shell::args::get_channel(invoke, arg.key);
  else if constexpr (Arg::optional)
    return shell::args::get_optional<typename Arg::value>(invoke, arg.key);
  else
    return shell::args::get<typename Arg::value>(invoke, arg.key);
}

// Decodes in the order given and stops at the first failing argument.
template <class... Args>
[[nodiscard]] shell::Result<std::tuple<typename Args::type...>> decode(const Invoke& invoke,
                                                                       const Args&... wanted) {
  std::optional<std::string> error;
  std::tuple<std::optional<typename Args::type>...> slots;
  auto one = [&](auto& slot, const auto& arg) {
    if (error) return;
    auto value = fetch(invoke, arg);
    if (!value)
      error = std::move(value.error());
    else
      slot.emplace(std::move(*value));
  };
  std::apply([&](auto&... slot) { (one(slot, wanted), ...); }, slots);
  if (error) return std::unexpected(std::move(*error));
  return std::apply(
      [](auto&... slot) { return std::tuple<typename Args::type...>(std::move(*slot)...); }, slots);
}

// ------------------------------------------------------------------------------ answers

template <class T>
[[nodiscard]] Answer answer_of(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>)
    return Json(nullptr);
  else
    return Json(std::move(*result));
}

inline void reply(const Invoke& invoke, Answer answer) {
  if (answer)
    invoke.resolve(std::move(*answer));
  else
    invoke.reject(answer.error());
}

inline std::string failure_text(std::string_view command, std::string_view cause) {
  return "command " + std::string(command) + " failed: " + std::string(cause);
}

// Runs one command: decode, body, answer. No exception leaves it.
template <class Body, class... Args>
void run_command(const Invoke& invoke, const Body& body, const Args&... wanted) {
  Answer answer = [&]() -> Answer {
    try {
      auto decoded = decode(invoke, wanted...);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      return std::apply([&](auto&... a) { return body(invoke.app(), std::move(a)...); }, *decoded);
    } catch (const std::exception& e) {
      return std::unexpected(failure_text(invoke.command(), e.what()));
    } catch (...) {
      return std::unexpected(failure_text(invoke.command(), kLostJob));
    }
  }();
  reply(invoke, std::move(answer));
}

// Starts the command as a task on the runtime; nothing tracks or awaits it.
template <class Body, class... Args>
void start_task(const Invoke& invoke, Body body, Args... wanted) {
  invoke.app().spawn(
      [invoke, body = std::move(body), wanted...]() { run_command(invoke, body, wanted...); });
}

// ------------------------------------------------------------------------------ routes

struct Route {
  shell::TypedCommand description;
  void (*start)(Invoke&);
};

inline shell::TypedCommand command(std::string name, std::vector<shell::TypedArgument> arguments,
                                   std::string result_type, std::string documentation = {}) {
  return shell::TypedCommand{.name = std::move(name),
                             .arguments = std::move(arguments),
                             .result_type = std::move(result_type),
                             .documentation = std::move(documentation)};
}

// Answered inside the handler rather than as a task.
inline shell::TypedCommand synchronous(shell::TypedCommand c) {
  c.is_async = false;
  return c;
}

// The groups, each in its own order; the dispatcher lists them in this order.
// System facts, secrets, analytics and downloads.
std::vector<Route> system_routes();
// Files, folders, text and archives.
std::vector<Route> file_routes();
// The clipboard, watching paths and keeping the system awake.
std::vector<Route> desktop_routes();

}  // namespace quarvel::misc::routing
