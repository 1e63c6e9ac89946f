/*
 * Finds the runtime's connection.json, validates it and turns the outcome, good or bad, into the
 * JSON status of the host. build_host_status drives the path: the file is located and read, either
 * accepted JSON shape is reduced to one array of value pointers, and the runtime is then queried
 * at the WebSocket URL found there. Failures travel as values in std::expected. A failed read ends
 * the run with an error status, while a failed query still reports what the descriptor said.
 */
#include "pellisor/src/descriptor.h"

#include <array>
#include <filesystem>
#include <limits>

#include "common/path_parts.h"
#include "common/strict_json.h"
#include "common/utf8.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace quarvel::pellisor {
namespace {

using nlohmann::json;

// The order is significant: a name's index here is also its place in the array form and the index
// from_values reads, so reordering would put values into the wrong fields.
constexpr std::array<const char*, 5> kMembers = {"protocolVersion", "pid", "runtimeVersion",
                                                 "wsUrl", "updatedAt"};

// Accepts a non-negative integer up to and including `max`. With the 32-bit limit, 4294967295
// passes, while 4294967296, -1, 1.5 and "1" each give a message that quotes the value found.
[[nodiscard]] std::expected<std::uint64_t, std::string> unsigned_member(const json& v,
                                                                        const char* name,
                                                                        std::uint64_t max,
                                                                        const char* type) {
  // The library stores integers as signed or unsigned, so a signed one is accepted too once its
  // sign is checked; without that check, -1 would convert to 18446744073709551615.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const auto n = v.get<std::uint64_t>();
    if (n <= max) return n;
  }
  return std::unexpected("member \"" + std::string(name) + "\" must be " + type + ", found " +
                         v.dump());
}

[[nodiscard]] std::expected<std::string, std::string> string_member(const json& v,
                                                                    const char* name) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected("member \"" + std::string(name) + "\" must be a string, found " +
                         v.dump());
}

// Every pointer must be non-null; both branches of parse_runtime_descriptor fill all five before
// calling. Members are checked in kMembers order, so with several bad ones the first is the one
// reported.
[[nodiscard]] std::expected<RuntimeConnectionDescriptor, std::string> from_values(
    const std::array<const json*, 5>& values) {
  RuntimeConnectionDescriptor d;
  constexpr auto u32 = std::numeric_limits<std::uint32_t>::max();
  auto version = unsigned_member(*values[0], kMembers[0], u32, "an unsigned 32-bit integer");
  if (!version) return std::unexpected(version.error());
  auto pid = unsigned_member(*values[1], kMembers[1], u32, "an unsigned 32-bit integer");
  if (!pid) return std::unexpected(pid.error());
  auto runtime_version = string_member(*values[2], kMembers[2]);
  if (!runtime_version) return std::unexpected(runtime_version.error());
  auto ws_url = string_member(*values[3], kMembers[3]);
  if (!ws_url) return std::unexpected(ws_url.error());
  auto updated = unsigned_member(*values[4], kMembers[4], std::numeric_limits<std::uint64_t>::max(),
                                 "an unsigned 64-bit integer");
  if (!updated) return std::unexpected(updated.error());
  // The limit passed to unsigned_member makes this narrowing, and the one for pid, lossless.
  d.protocol_version = static_cast<std::uint32_t>(*version);
  d.pid = static_cast<std::uint32_t>(*pid);
  d.runtime_version = std::move(*runtime_version);
  d.ws_url = std::move(*ws_url);
  d.updated_at = *updated;
  return d;
}

json base_status() {
  return {{"nativeHost", "connected"},
          {"nativeHostVersion", kNativeHostVersion},
          {"protocolVersion", kProtocolVersion}};
}

}  // namespace

std::expected<RuntimeConnectionDescriptor, std::string> parse_runtime_descriptor(
    std::string_view text) {
  // The five members are named once; what the runtime puts inside members pellisor ignores is
  // its own affair, so a repeated key there is no reason to refuse the whole descriptor.
  auto value =
      common::read_json(text, {.refuse_duplicate_members = true, .duplicates_only_at_top = true});
  if (!value) return std::unexpected(value.error());
  // These point into `value`, which therefore has to stay alive until from_values has copied the
  // data out.
  std::array<const json*, 5> values{};
  if (value->is_array()) {
    if (value->size() != values.size())
      return std::unexpected("expected an array of 5 values, found " +
                             std::to_string(value->size()));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = &(*value)[i];
  } else if (value->is_object()) {
    // Looks up just the five names, so additional members are ignored, whereas an array with a
    // sixth value is refused.
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto it = value->find(kMembers[i]);
      if (it == value->end())
        return std::unexpected("missing member \"" + std::string(kMembers[i]) + "\"");
      values[i] = &*it;
    }
  } else {
    return std::unexpected("expected a descriptor object or array, found " +
                           std::string(value->type_name()));
  }
  return from_values(values);
}

std::expected<LocatedDescriptor, DescriptorError> read_runtime_descriptor(const HostContext& ctx) {
  using Kind = DescriptorError::Kind;
  const auto home = resolve_descriptor_home(ctx.env);
  if (!home) return std::unexpected(DescriptorError{Kind::HomeUnresolved, {}, {}, 0});
  const auto path = *home / "data" / "runtime" / "chrome" / "connection.json";

  // Any error from status counts as Missing, so a parent directory that may not be searched is
  // reported like an absent file. A file that disappears after this check fails in the read below
  // and becomes ReadFailed instead.
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return std::unexpected(DescriptorError{Kind::Missing, path, {}, 0});

  // Only a regular file of modest size is read at all, and a pipe put in the descriptor's place
  // cannot hold the host.
  auto read = platform::read_regular_file(platform::utf8_from_path(path), kMaxDescriptorSize);
  if (!read) {
    using ReadKind = platform::ReadFileError::Kind;
    // A system failure keeps the operating system's text as ReadFailed; a file of the wrong type
    // or size is Invalid, as if its content were bad.
    switch (read.error().kind) {
      case ReadKind::system:
        return std::unexpected(
            DescriptorError{Kind::ReadFailed, path, read.error().code.message(), 0});
      case ReadKind::not_regular:
        return std::unexpected(DescriptorError{
            Kind::Invalid, path, "the connection descriptor is not a regular file", 0});
      case ReadKind::too_large:
        return std::unexpected(DescriptorError{Kind::Invalid, path,
                                               "the connection descriptor is larger than " +
                                                   std::to_string(kMaxDescriptorSize) + " bytes",
                                               0});
    }
    // Covers a kind outside the three cases; without this return, control would go on to
    // dereference a result that holds no value.
    return std::unexpected(DescriptorError{Kind::ReadFailed, path, read.error().code.message(), 0});
  }
  const std::string& text = *read;
  // Tested before parsing, so that badly encoded bytes are reported as ReadFailed rather than as
  // Invalid JSON.
  if (!common::is_valid_utf8(text))
    return std::unexpected(
        DescriptorError{Kind::ReadFailed, path, "stream did not contain valid UTF-8", 0});

  auto descriptor = parse_runtime_descriptor(text);
  if (!descriptor)
    return std::unexpected(DescriptorError{Kind::Invalid, path, descriptor.error(), 0});
  // Compared after the full parse, so a descriptor with version 2 is reported as
  // ProtocolUnsupported if it is otherwise well formed, and as Invalid if, say, its pid is a
  // string.
  if (descriptor->protocol_version != kProtocolVersion)
    return std::unexpected(
        DescriptorError{Kind::ProtocolUnsupported, {}, {}, descriptor->protocol_version});
  return LocatedDescriptor{std::move(*descriptor), path};
}

// The initial values suit ReadFailed and Invalid, which set just their code and pass on the text
// from the error. The other kinds replace the message, and HomeUnresolved and ProtocolUnsupported
// also leave out the path, because their errors carry an empty one.
json descriptor_error_status(const DescriptorError& error) {
  using Kind = DescriptorError::Kind;
  json status = base_status();
  const char* runtime = "unreachable";
  const char* code = "";
  std::string message = error.text;
  bool with_path = true;
  switch (error.kind) {
    case Kind::Missing:
      runtime = "not_running";
      code = "runtime_descriptor_missing";
      message = "Runtime connection descriptor was not found.";
      break;
    case Kind::HomeUnresolved:
      runtime = "not_running";
      code = "quarvel_home_unresolved";
      message = "QUARVEL_HOME could not be resolved.";
      with_path = false;
      break;
    case Kind::ReadFailed:
      code = "runtime_descriptor_read_failed";
      break;
    case Kind::Invalid:
      code = "runtime_descriptor_invalid";
      break;
    case Kind::ProtocolUnsupported:
      runtime = "version_mismatch";
      code = "runtime_descriptor_protocol_unsupported";
      message =
          "Runtime descriptor protocol version is not supported: " + std::to_string(error.version);
      with_path = false;
      break;
  }
  status["runtime"] = runtime;
  status["error"] = {{"code", code}, {"message", message}};
  if (with_path) status["descriptorPath"] = platform::utf8_from_path(error.path);
  return status;
}

std::expected<std::optional<std::string>, RuntimeError> query_runtime_status(
    const RuntimeConnectionDescriptor& descriptor, const HostContext& ctx) {
  const std::string request_id = generate_request_id();
  const json request = {{"requestId", request_id}, {"type", "runtime.get"}};
  // The id goes out inside the request and is also handed to the exchange, so both must come from
  // the same generate_request_id call; a second call could give a different millisecond.
  auto reply = exchange_with_runtime(descriptor.ws_url, request, request_id, ctx.timeouts);
  if (!reply) return std::unexpected(reply.error());
  const auto type = reply->find("type");
  if (type == reply->end() || !type->is_string() || *type != "runtime.status")
    return std::unexpected(RuntimeError{RuntimeError::Kind::ResponseInvalid,
                                        "Runtime returned an unexpected response type."});
  // contains() with a pointer would throw on a non-object step; walk it by hand instead.
  const json* node = &*reply;
  // Follows payload.build.version one step at a time. A reply such as {"payload":{"build":{}}}
  // stops at the last step and gives an empty optional, which is still a success: the runtime
  // answered but stated no version.
  for (const char* step : {"payload", "build", "version"}) {
    if (!node->is_object()) return std::optional<std::string>{};
    const auto it = node->find(step);
    if (it == node->end()) return std::optional<std::string>{};
    node = &*it;
  }
  if (!node->is_string()) return std::optional<std::string>{};
  return std::optional<std::string>(node->get<std::string>());
}

json build_host_status(const HostContext& ctx) {
  auto located = read_runtime_descriptor(ctx);
  if (!located) return descriptor_error_status(located.error());
  const auto& d = located->descriptor;
  json status = base_status();
  status["descriptorPath"] = platform::utf8_from_path(located->path);
  status["runtimePid"] = d.pid;
  status["updatedAt"] = d.updated_at;
  auto reported = query_runtime_status(d, ctx);
  if (reported) {
    status["runtime"] = "connected";
    // The runtime's own answer wins over the file: if it reports "2.0" and the descriptor says
    // "1.9", the status shows "2.0". The descriptor's version stands in when the reply has none.
    status["runtimeVersion"] = reported->value_or(d.runtime_version);
  } else {
    // Also reached when the runtime did answer but with a type other than runtime.status; the
    // error member tells the cases apart.
    status["runtime"] = "unreachable";
    status["runtimeVersion"] = d.runtime_version;
    status["error"] = runtime_error_to_json(reported.error());
  }
  return status;
}

}  // namespace quarvel::pellisor
