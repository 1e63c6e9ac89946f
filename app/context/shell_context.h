#pragma once

// The application context as the shell receives it: configuration facts, the embedded front
// end as the asset provider, admission over the allowed-command table with the matching
// entries and scopes handed to the command, and the asset protocol's scope over the shell's
// path resolution.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/context/app_context.h"
#include "app/context/assets/embedded_assets.h"
#include "shell/context.h"
#include "shell/paths.h"

namespace quarvel::context {

// The scope's base-folder variables resolved by the shell's path resolution. Folders come back
// with their links resolved, because the asset protocol compares paths whose links are
// resolved. A variable the path resolution cannot name answers none and matches nothing.
class ShellFolders final : public BaseFolderResolver {
 public:
  explicit ShellFolders(shell::PathResolver paths);
  std::optional<std::filesystem::path> resolve(std::string_view variable) const override;

 private:
  std::optional<std::filesystem::path> lookup(std::string_view variable) const;

  shell::PathResolver paths_;
};

struct ShellContextOptions {
  // The environment the path resolution reads; empty: the process environment.
  shell::PathResolver::Env env;
  // The program's path, for the resource folder; empty: this program.
  std::optional<std::filesystem::path> executable;
};

// Builds the context with `build_app_context` and wraps it for the shell.
[[nodiscard]] std::expected<std::shared_ptr<const shell::Context>, std::string> make_shell_context(
    app::assets::EmbeddedAssets assets = app::assets::embedded_assets(),
    const ShellContextOptions& options = {});

// Wraps a context that is already built.
std::shared_ptr<const shell::Context> make_shell_context(AppContext context,
                                                         app::assets::EmbeddedAssets assets,
                                                         const ShellContextOptions& options = {});

}  // namespace quarvel::context
