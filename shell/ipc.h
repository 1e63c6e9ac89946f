#pragma once

// One command invocation from a page, and the one-shot responder through which it is answered.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.h"
#include "shell/json.h"

namespace quarvel::shell {

class AppHandle;
namespace detail {
struct AppCore;
}

// The arguments of a command: a JSON value (normally an object keyed by camelCase names), or
// raw bytes when the page sent a binary body.
class Payload {
 public:
  Payload() = default;
  Payload(Json json) : json_(std::move(json)) {}  // NOLINT: implicit by design
  static Payload bytes(std::vector<std::uint8_t> raw);

  bool is_raw() const { return raw_.has_value(); }
  const Json& json() const { return json_; }  // null for a raw payload
  const std::vector<std::uint8_t>& raw() const;

 private:
  Json json_ = Json::object();
  std::optional<std::vector<std::uint8_t>> raw_;
};

// One-shot answer channel. Copies share the channel: the first answer wins, later ones are
// ignored. Answering from any thread is allowed.
class Responder {
 public:
  using Sink = std::function<void(InvokeResult)>;
  explicit Responder(Sink sink);
  Responder() = default;

  void resolve(Json value) const;
  void reject(Json error) const;
  void reject(std::string_view text) const { reject(Json(std::string(text))); }
  void reject(const char* text) const { reject(Json(std::string(text))); }
  void reject(const std::string& text) const { reject(Json(text)); }
  void respond(InvokeResult result) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What a command handler receives. Copyable; move it into a task to answer later.
class Invoke {
 public:
  Invoke(std::shared_ptr<detail::AppCore> core, std::string plugin, std::string command,
         Payload payload, Caller caller, Grant grant, Responder responder);

  const std::string& plugin() const { return plugin_; }    // empty for the application's own
  const std::string& command() const { return command_; }  // the bare command name
  const Payload& payload() const { return payload_; }
  const Json& args() const { return payload_.json(); }
  const Caller& caller() const { return caller_; }
  const Grant& grant() const { return grant_; }
  AppHandle app() const;

  const Responder& responder() const { return responder_; }
  void resolve(Json value) const { responder_.resolve(std::move(value)); }
  void reject(std::string_view text) const { responder_.reject(text); }
  void reject(const std::string& text) const { responder_.reject(text); }
  void reject(const char* text) const { responder_.reject(text); }
  void reject(Json error) const { responder_.reject(std::move(error)); }
  void respond(InvokeResult result) const { responder_.respond(std::move(result)); }

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::string plugin_;
  std::string command_;
  Payload payload_;
  Caller caller_;
  Grant grant_;
  Responder responder_;
};

// Answers true when it handled (and will answer) the command; false leaves the invocation
// unanswered and the shell answers "Command <name> not found".
using InvokeHandler = std::function<bool(Invoke&)>;

// The error texts of command dispatch.
std::string not_found_text(std::string_view command);

// Splits "plugin:<name>|<cmd>"; none for a bare command or a malformed text.
struct PluginCommand {
  std::string plugin;
  std::string command;
};
std::optional<PluginCommand> split_plugin_command(std::string_view text);

}  // namespace quarvel::shell
