#pragma once

// The gateway's one error type. The front end and the log see only its display text; the two
// message variants display alike.

#include <string>
#include <system_error>

namespace quarvel::gateway {

struct GatewayError {
  // NOLINTNEXTLINE(readability-identifier-naming): these values keep their published names
  enum class Kind { Agent, Path, File, App };
  Kind kind = Kind::Agent;
  std::string message;

  static GatewayError agent(std::string text) { return {Kind::Agent, std::move(text)}; }
  static GatewayError path(std::string text) { return {Kind::Path, std::move(text)}; }
  static GatewayError file(const std::error_code& ec) { return {Kind::File, ec.message()}; }
  static GatewayError app(std::string text) { return {Kind::App, std::move(text)}; }

  std::string to_string() const {
    switch (kind) {
      case Kind::File:
        return "File error: " + message;
      case Kind::App:
        return "App error: " + message;
      default:
        return message;
    }
  }
};

}  // namespace quarvel::gateway
