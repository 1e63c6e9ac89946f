#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pellisor/src/context.h"

namespace quarvel::pellisor {

struct RuntimeConnectionDescriptor;

// The largest message read from the runtime: anything longer ends the exchange as a read failure
// rather than being held in memory (a reply forwarded to the browser is far smaller anyway).
inline constexpr std::size_t kMaxRuntimeMessageSize = 64 * 1024 * 1024;

struct RuntimeError {
  // NOLINTBEGIN(readability-identifier-naming): these values keep their published names
  enum class Kind {
    WsUrlInvalid,
    WsUrlUnsupported,
    WsUrlMissingHost,
    WsUrlMissingPort,
    HostResolveFailed,
    ConnectFailed,
    WsHandshakeFailed,
    RequestSendFailed,
    ResponseReadFailed,
    ResponseInvalid,
    RequestInvalid,
  };
  // NOLINTEND(readability-identifier-naming)
  Kind kind;
  std::string text;  // unused by WsUrlMissingHost and WsUrlMissingPort
};

// {code, message} as the browser sees it.
nlohmann::json runtime_error_to_json(const RuntimeError& error);

// Relays the browser's payload: it must be an object; a missing requestId is generated.
[[nodiscard]] std::expected<nlohmann::json, RuntimeError> send_runtime_request(
    const RuntimeConnectionDescriptor& descriptor, nlohmann::json payload,
    const RelayTimeouts& timeouts);

// One connection: handshake, one text message out, then messages in until the object whose
// requestId equals `request_id` arrives.
[[nodiscard]] std::expected<nlohmann::json, RuntimeError> exchange_with_runtime(
    std::string_view ws_url, const nlohmann::json& request, std::string_view request_id,
    const RelayTimeouts& timeouts);

}  // namespace quarvel::pellisor
