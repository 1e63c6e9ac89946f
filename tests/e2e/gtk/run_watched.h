#pragma once

// Runs an application's loop under a watchdog: a loop still running when the time is up is
// ended with code 99 and the test fails, so a hung page cannot hang the suite.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/app.h"

namespace quarvel::e2e {

inline int run_watched(shell::App& app, std::chrono::seconds limit = std::chrono::seconds(90)) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&, h = app.handle()] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, limit, [&] { return done; })) {
      ADD_FAILURE() << "the application did not finish in time";
      h.exit(99);
    }
  });
  int code = app.run({});
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  return code;
}

}  // namespace quarvel::e2e
