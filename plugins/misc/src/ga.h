#pragma once

// GA4 analytics events: the front end's event is checked against the naming rule, its
// parameters cleaned and completed with defaults, and sent with a pseudonymous client id derived
// from the device fingerprint through one shared HTTP client.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/misc/src/commands.h"
#include "shell/app.h"
#include "shell/json.h"

namespace quarvel::misc {

// Cleaned parameters, sorted by key in byte order.
using GaParams = std::map<std::string, shell::Json>;

bool is_valid_ga_name(std::string_view text);
std::string truncate_to_100_chars(std::string_view text);
GaParams sanitize_ga_params(const std::map<std::string, GaParamValue>& params);

// What the defaults of "app_open" take from the application; the platform is read only when
// the event needs it.
struct GaFacts {
  std::string app_version;
  std::function<std::string()> platform;
};
GaParams build_ga_params(const GaFacts& facts, std::string_view trimmed_name,
                         const std::map<std::string, GaParamValue>& params);

// "<u64>.<u64>" from SHA-256 of "quarvel-ga4-client:" and the fingerprint.
std::string ga_client_id_for(std::string_view fingerprint);
std::string ga_client_id();

// The compact JSON body: {"client_id": ..., "events": [{"name": ..., "params": {...}}]}.
std::string ga_payload(std::string_view client_id, std::string_view name, const GaParams& params);

// One HTTP client shared by all events, so that a burst reuses its connections. Every request
// ends after the client's total time-out.
class GaClient {
 public:
  struct Outcome {
    long status = 0;          // the response's status; 0 when none arrived
    bool is_timeout = false;  // no response: the time-out ended the request
    bool is_connect = false;  // no response: the connection could not be made
  };
  [[nodiscard]] static std::expected<std::shared_ptr<GaClient>, std::string> create(
      std::chrono::milliseconds timeout);
  ~GaClient();
  GaClient(const GaClient&) = delete;
  GaClient& operator=(const GaClient&) = delete;

  Outcome post_json(const std::string& url, const std::string& body) const;

 private:
  struct Impl;
  explicit GaClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process-wide client with its 3-second time-out, built on first use.
[[nodiscard]] std::expected<std::shared_ptr<GaClient>, std::string> shared_ga_client();

// Where events go: the collection URL and the two query values.
struct GaEndpoint {
  std::string collect_url;
  std::string measurement_id;
  std::string api_secret;
};
GaEndpoint build_ga_endpoint();  // the settings of the build

// The command's body against a given endpoint and client source.
using GaClientSource = std::function<std::expected<std::shared_ptr<GaClient>, std::string>()>;
[[nodiscard]] std::expected<void, std::string> track_ga_event(const GaTrackEventRequest& request,
                                                              const GaFacts& facts,
                                                              const GaEndpoint& endpoint,
                                                              const GaClientSource& client);

// ga_track_event as the front end calls it.
[[nodiscard]] std::expected<void, std::string> ga_track_event(const shell::AppHandle& app,
                                                              const GaTrackEventRequest& request);

}  // namespace quarvel::misc
