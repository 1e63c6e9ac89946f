#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quarvel::misc::testing {

// The application's facts as the front end reads them: these fields, in this order.
inline const std::vector<std::string> kAppInfoFields = {
    "name",        "version",     "build_timestamp", "description", "authors",
    "crate_name",  "target_arch", "platform",        "os_version",  "cpu_arch",
    "fingerprint", "host_name",   "os_locale",       "os_timezone", "env",
    "base_url"};

// The object's field names in order; every value must be a text.
inline std::vector<std::string> text_field_names(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) {
    keys.push_back(it.key());
    EXPECT_TRUE(it.value().is_string()) << it.key();
  }
  return keys;
}

}  // namespace quarvel::misc::testing
