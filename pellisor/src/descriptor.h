#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "pellisor/src/context.h"
#include "pellisor/src/relay.h"

namespace quarvel::pellisor {

inline constexpr const char* kNativeHostVersion = "0.1.0";
inline constexpr std::uint32_t kProtocolVersion = 1;
// A descriptor is a few hundred bytes; anything beyond this is not one and is not read on.
inline constexpr std::size_t kMaxDescriptorSize = 1u << 20;

struct RuntimeConnectionDescriptor {
  std::uint32_t protocol_version = 0;
  std::uint32_t pid = 0;
  std::string runtime_version;
  std::string ws_url;
  std::uint64_t updated_at = 0;
};

struct LocatedDescriptor {
  RuntimeConnectionDescriptor descriptor;
  std::filesystem::path path;
};

struct DescriptorError {
  // NOLINTNEXTLINE(readability-identifier-naming): these values keep their published names
  enum class Kind { Missing, HomeUnresolved, ReadFailed, Invalid, ProtocolUnsupported };
  Kind kind;
  std::filesystem::path path;  // Missing, ReadFailed, Invalid
  std::string text;            // ReadFailed, Invalid
  std::uint32_t version = 0;   // ProtocolUnsupported
};

// Parses the content of connection.json: an object naming each of the five members once, or
// an array of the five values in order. The protocol version is not checked here.
[[nodiscard]] std::expected<RuntimeConnectionDescriptor, std::string> parse_runtime_descriptor(
    std::string_view text);

[[nodiscard]] std::expected<LocatedDescriptor, DescriptorError> read_runtime_descriptor(
    const HostContext& ctx);

nlohmann::json descriptor_error_status(const DescriptorError& error);

// The version the runtime reports for itself, if it states one.
[[nodiscard]] std::expected<std::optional<std::string>, RuntimeError> query_runtime_status(
    const RuntimeConnectionDescriptor& descriptor, const HostContext& ctx);

nlohmann::json build_host_status(const HostContext& ctx);

}  // namespace quarvel::pellisor
