/*
 * Routes one browser message to its handler and wraps the outcome as a "response" or "error"
 * object that echoes the id and method. Host calls are answered here, while "runtime.request" goes
 * through relay, which finds the runtime's descriptor, forwards the inner message over a fresh
 * connection and returns the reply as the result. Malformed input is not rejected up front: absent
 * or mistyped members turn into null, an empty method or "unknown" and end in an ordinary answer.
 */
#include "pellisor/src/dispatch.h"

#include <string>

#include "pellisor/src/descriptor.h"
#include "pellisor/src/line_log.h"
#include "pellisor/src/relay.h"

namespace quarvel::pellisor {
namespace {

using nlohmann::json;

// The member `name` of `v` when `v` is an object that has it.
const json* member(const json* v, const char* name) {
  // Accepting null lets lookups nest, as in payload then ok, with one check at the end. The
  // pointer aims into `v`, so that document must outlive it unchanged.
  if (v == nullptr || !v->is_object()) return nullptr;
  const auto it = v->find(name);
  return it == v->end() ? nullptr : &*it;
}

std::string string_or(const json* v, const char* fallback) {
  return (v != nullptr && v->is_string()) ? v->get<std::string>() : std::string(fallback);
}

json success(const json& id, const std::string& method, json result) {
  return {{"id", id}, {"method", method}, {"result", std::move(result)}, {"type", "response"}};
}

json failure(const json& id, const std::string& method, json error) {
  return {{"error", std::move(error)}, {"id", id}, {"method", method}, {"type", "error"}};
}

json relay(const json& id, const std::string& method, const json* params, const HostContext& ctx) {
  const json* message = member(params, "message");
  const std::string kind = string_or(member(message, "type"), "unknown");
  if (kind != "browser.native.poll") append_log_line("runtime.request", kind, ctx);
  if (kind == "browser.native.complete") {
    const json* ok = member(member(message, "payload"), "ok");
    const char* detail = (ok != nullptr && ok->is_boolean())
                             ? (ok->get<bool>() ? "ok=true" : "ok=false")
                             : "ok=unknown";
    append_log_line("runtime.request.summary", detail, ctx);
  }

  // The descriptor is read before the payload is checked, so with both at fault the caller sees
  // the descriptor's error. Only the inner "error" object of the status is passed on.
  auto located = read_runtime_descriptor(ctx);
  if (!located) return failure(id, method, descriptor_error_status(located.error())["error"]);

  // A missing message becomes null, which send_runtime_request refuses as RequestInvalid before it
  // connects.
  json payload = message != nullptr ? *message : json(nullptr);
  auto reply = send_runtime_request(located->descriptor, std::move(payload), ctx.timeouts);
  if (!reply) return failure(id, method, runtime_error_to_json(reply.error()));

  // `command` points into the reply, so it must be used before the reply is moved into the result.
  const json* command = member(member(&*reply, "payload"), "command");
  if (command != nullptr && command->is_object())
    append_log_line("runtime.response", string_or(member(&*reply, "type"), "unknown"), ctx);
  return success(id, method, std::move(*reply));
}

}  // namespace

json handle_message(const json& message, const HostContext& ctx) {
  const json* id_member = member(&message, "id");
  const json id = id_member != nullptr ? *id_member : json(nullptr);

  std::string method;
  // A "method" that is not a string counts as absent: {"method":5,"type":"hello"} is handled as
  // hello.
  if (const json* m = member(&message, "method"); m != nullptr && m->is_string()) {
    method = m->get<std::string>();
  } else if (const json* t = member(&message, "type"); t != nullptr && t->is_string()) {
    method = t->get<std::string>();
  }
  const json* params = member(&message, "params");

  if (method == "hello" || method == "host.hello" || method == "host.status")
    return success(id, method, build_host_status(ctx));
  if (method == "host.log") {
    append_log_line("host.log", string_or(member(params, "event"), "unknown"), ctx);
    return success(id, method, {{"ok", true}});
  }
  if (method == "runtime.request") return relay(id, method, params, ctx);

  append_log_line(method, "unsupported_method", ctx);
  return failure(id, method,
                 {{"code", "unsupported_method"},
                  {"message", "Native host method is not supported: " + method}});
}

}  // namespace quarvel::pellisor
