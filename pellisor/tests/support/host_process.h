#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/unique_handle.h"

namespace quarvel::pellisor::testing {

// Little-endian length prefix and body, as a browser writes them.
std::string frame(const std::string& body);
std::string frame(const nlohmann::json& body);

struct HostRun {
  std::vector<nlohmann::json> responses;  // every frame read from standard output
  std::string stray;                      // bytes on standard output that form no whole frame
  std::vector<std::string> console;       // standard error, split into lines
  int exit_code = -1;
  std::int64_t pid = -1;
};

using Environment = std::map<std::string, std::string>;

// Runs the host binary with exactly `env` as its environment, writes `input` to its standard
// input, closes it, and collects everything until the process exits.
HostRun run_host_binary(const std::string& binary, const Environment& env,
                        const std::string& input);

// Frames and console lines out of a run's standard output and standard error.
HostRun collect_host_run(const std::string& out, const std::string& err);

// A host kept running for one exchange after another, as a browser keeps its connection.
class HostProcess {
 public:
  HostProcess(const std::string& binary, const Environment& env);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Sends one message and waits for its response frame.
  nlohmann::json call(const nlohmann::json& message);
  // Closes standard input and gives the exit code.
  int finish();

 private:
  // The system's part of an exchange: a whole write to the host's input, an exact read of its
  // output. False once the host has closed its end.
  bool send(const std::string& bytes);
  bool receive(char* into, std::size_t n);

  std::int64_t pid_ = -1;
  platform::UniqueHandle process_;  // Windows only: POSIX waits by the id
  platform::UniqueHandle in_;
  platform::UniqueHandle out_;
};

}  // namespace quarvel::pellisor::testing
