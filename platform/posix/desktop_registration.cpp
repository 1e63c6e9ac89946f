#include "platform/desktop_registration.h"

namespace quarvel::platform {

// Desktop entries are files the shell writes (the autostart entry, the installed launcher).

namespace {

std::unexpected<std::error_code> not_here() {
  return std::unexpected(std::make_error_code(std::errc::not_supported));
}

}  // namespace

std::expected<void, std::error_code> set_start_at_login(std::string_view /*name*/,
                                                        const std::string& /*program*/,
                                                        const std::vector<std::string>& /*args*/) {
  return not_here();
}

std::expected<void, std::error_code> remove_start_at_login(std::string_view /*name*/) {
  return not_here();
}

std::expected<std::optional<std::string>, std::error_code> start_at_login_command(
    std::string_view /*name*/) {
  return not_here();
}

std::expected<void, std::error_code> register_url_scheme(std::string_view /*scheme*/,
                                                         const std::string& /*program*/,
                                                         std::string_view /*description*/) {
  return not_here();
}

std::expected<void, std::error_code> unregister_url_scheme(std::string_view /*scheme*/) {
  return not_here();
}

std::expected<std::optional<std::string>, std::error_code> url_scheme_command(
    std::string_view /*scheme*/) {
  return not_here();
}

}  // namespace quarvel::platform
