/*
 * Implements a context held in memory: assets in a list, plugin configurations in a JSON object,
 * and admission by an optional set of keys.
 */
#include "shell/context.h"

namespace quarvel::shell {

std::string not_allowed_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

void MemoryAssets::put(std::string path, Asset asset) {
  // Replacing in place keeps one entry per path, so the first match in get is the latest asset.
  for (auto& [p, a] : assets_) {
    if (p == path) {
      a = std::move(asset);
      return;
    }
  }
  assets_.emplace_back(std::move(path), std::move(asset));
}

std::optional<Asset> MemoryAssets::get(std::string_view path) const {
  for (const auto& [p, a] : assets_)
    if (p == path) return a;
  return std::nullopt;
}

StandInContext::StandInContext(AppConfig config) : config_(std::move(config)) {}

AppConfig StandInContext::default_config() {
  AppConfig c;
  c.identifier = "dev.quarvel.test";
  c.product_name = "Quarvel";
  c.version = "0.0.0";
  c.package = PackageInfo{"Quarvel", "0.0.0", "", "", "quarvel"};
  return c;
}

StandInContext& StandInContext::allow_only(std::set<std::string, std::less<>> keys) {
  // An empty set refuses every key, unlike never calling this; a second call replaces the first
  // set.
  allowed_ = std::move(keys);
  return *this;
}

StandInContext& StandInContext::set_plugin_config(std::string plugin_name, Json config) {
  plugin_configs_[std::move(plugin_name)] = std::move(config);
  return *this;
}

Result<Grant> StandInContext::admit(std::string_view key, const Caller& caller) const {
  (void)caller;
  // Without a set every key passes, whoever calls. The grant is empty either way, so it names no
  // scopes.
  if (allowed_ && !allowed_->contains(key)) return std::unexpected(not_allowed_text(key));
  return Grant{};
}

Json StandInContext::plugin_config(std::string_view plugin_name) const {
  auto it = plugin_configs_.find(std::string(plugin_name));
  if (it == plugin_configs_.end()) return nullptr;
  return *it;
}

}  // namespace quarvel::shell
