/*
 * Runs the voice plugin in a test app, sends it commands as the window "main" and collects the
 * events it emits. A test calls build_app() first, since that builds the app, opens the window,
 * registers the services and subscribes the listeners. Commands then go through the app's driver,
 * either in one step with call() or split into start() and finish(). The listeners append to a
 * shared list, and the event helpers read, wait on or clear it under its mutex.
 */
#pragma once

// The voice plugin on the headless backend, with the front end's view of it: commands through
// "plugin:voice|<cmd>" and the plugin's six events as a native listener hears them.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"
#include "log/testing/captured_log.h"
#include "plugins/voice/src/events.h"
#include "plugins/voice/src/lib.h"
#include "plugins/voice/src/recording.h"
#include "shell/args.h"
#include "shell/tests/fixture.h"

namespace quarvel::voice::testing {

using shell::InvokeResult;
using shell::Json;
using namespace std::chrono_literals;
using common::testing::eventually;
using log::testing::CapturedLog;

struct HeardEvent {
  std::string name;
  Json payload;
};

class VoiceAppTest : public ::testing::Test {
 protected:
  void build_app(std::shared_ptr<platform::audio::AudioHost> audio) {
    shell::Builder builder;
    builder.plugin(voice_plugin_init());
    auto built = t_.build(std::move(builder));
    // A failed ASSERT only leaves build_app(); the test body goes on unless it checks for a fatal
    // failure itself.
    ASSERT_TRUE(built.has_value()) << built.error();
    t_.open("main");
    services_ = std::make_shared<VoiceServices>();
    services_->audio = std::move(audio);
    services_->worker_poll = 10ms;
    handle().manage(services_);
    for (const char* name : {kRecordingStateEvent, kRecordingAmplitudeEvent, kRecordingErrorEvent,
                             kSpeechStateEvent, kSpeechAmplitudeEvent, kSpeechErrorEvent}) {
      handle().listen(name, [heard = heard_, name](const shell::Event& e) {
        std::lock_guard lock(heard->mutex);
        heard->events.push_back({name, e.payload});
        heard->cv.notify_all();
      });
    }
  }

  shell::AppHandle handle() const { return t_.app->handle(); }

  [[nodiscard]] InvokeResult call(const std::string& command, Json args = Json::object(),
                                  std::chrono::milliseconds limit = 10s) {
    return t_.driver->invoke_wait("main", "plugin:voice|" + command, std::move(args), limit);
  }
  // Returns without waiting, so a test can send another command while this one is still open;
  // finish() collects the answer.
  std::future<InvokeResult> start(const std::string& command, Json args = Json::object()) {
    return t_.driver->invoke("main", "plugin:voice|" + command, std::move(args));
  }
  [[nodiscard]] InvokeResult finish(std::future<InvokeResult>& answer,
                                    std::chrono::milliseconds limit = 10s) {
    // Polls the future with a zero wait while the driver pumps. Calling get() straight away would
    // block this thread and stop the pumping.
    const bool ready = t_.driver->pump_until(
        [&] { return answer.wait_for(0s) == std::future_status::ready; }, limit);
    // On a timeout the future is left untouched, so finish() can be called on it again. After a
    // real answer get() has used it up.
    if (!ready) return std::unexpected(Json("no answer"));
    return answer.get();
  }

  std::vector<HeardEvent> events() {
    // Hands out a copy, so the caller can walk through it while listeners keep appending.
    std::lock_guard lock(heard_->mutex);
    return heard_->events;
  }
  std::vector<Json> events_named(const std::string& name) {
    std::vector<Json> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  void clear_events() {
    std::lock_guard lock(heard_->mutex);
    heard_->events.clear();
  }
  // Waits until `done` holds over the events heard so far.
  bool wait_events(const std::function<bool(const std::vector<HeardEvent>&)>& done,
                   std::chrono::milliseconds limit = 5s) {
    // The condition runs with this lock held, so it must look only at the list it is given:
    // calling events() from it would lock the same mutex twice. This waits on the condition
    // variable alone and does not pump the driver.
    std::unique_lock lock(heard_->mutex);
    return heard_->cv.wait_for(lock, limit, [&] { return done(heard_->events); });
  }

  static Json status_change(const char* status, std::uint64_t ms = 0) {
    return Json::object({{"status", status}, {"durationMs", ms}});
  }
  [[nodiscard]] static InvokeResult error(const std::string& text) {
    return std::unexpected(Json(text));
  }

  shell::testing::TestApp t_;
  std::shared_ptr<VoiceServices> services_;
  common::testing::TempDir dir_{"voice-test"};
  // Shared with the listeners: a worker that ends after the test (a cancelled start finishing
  // its clean-up) may still emit, and must find the list alive.
  struct Heard {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<HeardEvent> events;
  };
  // Declared after t_ and so released before the app goes; the references captured by the
  // listeners keep the list alive from then on.
  std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
};

}  // namespace quarvel::voice::testing
