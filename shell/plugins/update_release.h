#pragma once

// The release document an update endpoint answers with, read as the updater trusts it: its
// version, where the release's file is and the signature that file must carry.

#include <string>
#include <string_view>

#include "common/semver.h"
#include "shell/json.h"

namespace quarvel::shell::updater {

struct Release {
  common::SemVer version;
  std::string version_text;
  std::string url;
  std::string signature;  // the signature file's text
  std::string notes;
  std::string date;
  Json document;  // the whole document, as the page gets it
};

// A release document: either the release of this target itself ("url", "signature"), or the
// releases of all targets under "platforms", keyed "<target>-<arch>". The document is read as
// all outside JSON is (common/strict_json.h), so one nested too deeply is refused.
[[nodiscard]] Result<Release> parse_release(std::string_view body, const std::string& target_key);

}  // namespace quarvel::shell::updater
