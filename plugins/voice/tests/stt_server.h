#pragma once

// A speech-to-text service on 127.0.0.1 and an ephemeral port for the voice tests. It records
// every request (head and body) and answers each with the scripted reply, or never answers
// when told to stay silent.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/loopback_http.h"

namespace quarvel::voice::testing {

struct SttReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body = R"({"success":true,"data":{"content":"hello"}})";
  bool silent = false;  // read the request, answer nothing
  std::optional<std::string> location;
};

struct SttRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::vector<std::string> header(const std::string& lower_name) const;
};

struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string data;
};

// The parts of a multipart/form-data body, in order; empty when it cannot be split.
std::vector<FormPart> parse_form(const SttRequest& request);

class SttServer {
 public:
  SttServer();
  ~SttServer();
  SttServer(const SttServer&) = delete;
  SttServer& operator=(const SttServer&) = delete;

  std::string url(const std::string& path = "/v1/transcribe") const;
  int port() const { return server_.port(); }
  void reply(SttReply r);
  // Replies by path; others get the default reply.
  void reply_at(const std::string& path, SttReply r);
  std::vector<SttRequest> requests() const;
  std::size_t connections() const { return static_cast<std::size_t>(server_.connections()); }

 private:
  void answer(const common::testing::HttpRequest& request,
              common::testing::LoopbackHttpServer::Connection& connection);

  mutable std::mutex mutex_;
  SttReply reply_;
  std::map<std::string, SttReply> replies_at_;
  // Last, so that it stops before the replies it reads go.
  common::testing::LoopbackHttpServer server_;
};

}  // namespace quarvel::voice::testing
