// Download throughput against the curl command line, in the same run and from the same
// loopback server, and the peak memory of the process as the body grows.
//
//   download_bench [MiB]   (default 1024)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/loopback_http.h"
#include "common/testing/temp_dir.h"
#include "plugins/misc/src/download.h"

namespace {

using quarvel::common::testing::HttpRequest;
using quarvel::common::testing::LoopbackHttpServer;
using Clock = std::chrono::steady_clock;

// ru_maxrss is a high-water mark that never falls, in KiB on Linux, so the small download has to
// be measured before the large one. RUSAGE_SELF leaves out the curl child processes.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The time includes starting the process. Returns -1 if curl is killed by a signal, cannot be
// started or exits with an error.
double run_curl(const std::string& url, const std::string& out) {
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("curl", "curl", "-s", "-o", out.c_str(), url.c_str(), static_cast<char*>(nullptr));
    // Reached only if execlp failed. _exit ends the child without running the parent's exit
    // handlers or flushing its copied output buffers.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_since(start);
}

// Same contract as run_curl: seconds, or -1 on failure. The progress callback does nothing, so it
// adds next to no cost.
double run_ours(const std::string& url, const std::string& out) {
  const auto start = Clock::now();
  auto done = quarvel::misc::download_file(url, out, std::nullopt, [](const auto&) {});
  if (!done) {
    std::fprintf(stderr, "download failed: %s\n", done.error().c_str());
    return -1;
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::vector<char> block(1 << 20, 'q');
  LoopbackHttpServer server([&](const HttpRequest& request, LoopbackHttpServer::Connection& c) {
    // The path is the body size in MiB: for "/64" the slash is skipped and 64 << 20 gives 67108864
    // bytes.
    const std::uint64_t size = std::strtoull(request.target.c_str() + 1, nullptr, 10) << 20;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
           "\r\nConnection: close\r\n\r\n");
    // The size is a whole number of MiB and the block is exactly 1 MiB, so the blocks add up to
    // the Content-Length sent above.
    for (std::uint64_t sent = 0; sent < size; sent += block.size())
      if (!c.send(std::string_view(block.data(), block.size()))) return;
  });
  quarvel::common::testing::TempDir dir("quarvel-download-bench");
  const std::string ours = (dir / "ours.bin").string();
  const std::string theirs = (dir / "curl.bin").string();

  // A small body first, so that the peak memory of a large one can be compared with it.
  const std::uint64_t small = std::min<std::uint64_t>(64, mib);
  run_ours(server.url("/" + std::to_string(small)), ours);
  const long rss_small = peak_rss_kib();

  const std::string url = server.url("/" + std::to_string(mib));
  double best_ours = 1e9, best_curl = 1e9;
  for (int round = 0; round < 3; ++round) {
    const double c = run_curl(url, theirs);
    const double o = run_ours(url, ours);
    // Checked before the minimum is taken, since a -1 would otherwise become the best time.
    if (c < 0 || o < 0) return 1;
    best_curl = std::min(best_curl, c);
    best_ours = std::min(best_ours, o);
    std::filesystem::remove(theirs);
    std::filesystem::remove(ours);
  }
  const double size_mib = static_cast<double>(mib);
  std::printf("body: %llu MiB, best of 3\n", static_cast<unsigned long long>(mib));
  std::printf("download_file: %.3f s  %.0f MiB/s\n", best_ours, size_mib / best_ours);
  std::printf("curl:          %.3f s  %.0f MiB/s\n", best_curl, size_mib / best_curl);
  // The body size cancels out, so the throughput ratio is curl's time over ours: 2 s for curl
  // against 1 s for ours prints 2.00, and above 1 ours is faster.
  std::printf("ratio (ours/curl throughput): %.2f\n", best_curl / best_ours);
  std::printf("peak RSS: %ld KiB after %llu MiB, %ld KiB after %llu MiB\n", rss_small,
              static_cast<unsigned long long>(small), peak_rss_kib(),
              static_cast<unsigned long long>(mib));
  return 0;
}
