// Recording and dictation from a real sound server: each test starts a PulseAudio server of its
// own, with a 440 Hz sine source as the default input, and captures it through PortAudio.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "common/testing/file_text.h"
#include "platform/environment.h"
#include "plugins/voice/tests/stt_server.h"
#include "plugins/voice/tests/voice_fixture.h"

extern char** environ;

// The sound libraries keep per-process caches for the life of the process; leaks of the
// project's own code are still reported. ALSA unloads its plugins when the audio library is
// terminated, which would leave their allocations without a module name to match: in this test
// program nothing is unloaded.
extern "C" const char* __lsan_default_suppressions() {
  // The leak checker looks this function up by name and reads one pattern per line. A leak is
  // ignored when a pattern matches a module or function in its allocation stack.
  return "leak:libasound.so\nleak:libportaudio.so\nleak:libpulse\nleak:libjack\n"
         "leak:libasound_module\nleak:libdbus\n";
}
// A definition in the program itself takes precedence over the C library's for the libraries
// loaded with it. Returning 0 reports success, so callers carry on as if the module were unloaded.
extern "C" int dlclose(void*) {
  return 0;
}

namespace quarvel::voice::testing {
namespace {

namespace fs = std::filesystem;

// Must agree with the frequency in the server's configuration below. The tests accept 2 % either
// way, about 431 to 449 Hz.
constexpr double kTone = 440.0;

// Owns a server process and the directory with its socket, configuration and log. The constructor
// doesn't throw when the start fails: callers check ready() and can print log().
class PulseServer {
 public:
  PulseServer() {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server is started to read it.
    std::ofstream(dir_ / "default.pa")
        << "load-module module-native-protocol-unix socket=" << (dir_ / "native").string()
        << " auth-anonymous=1\n"
        << "load-module module-null-sink sink_name=silent\n"
        << "load-module module-sine-source source_name=tone frequency=440 rate=48000\n"
        << "set-default-source tone\n";
    // Home and runtime paths all lead to the temporary directory, which keeps the server apart
    // from a user's own PulseAudio settings and running daemon.
    const std::string home = "HOME=" + dir_.path().string();
    const std::string runtime = "XDG_RUNTIME_DIR=" + dir_.path().string();
    const std::string pulse_runtime = "PULSE_RUNTIME_PATH=" + dir_.path().string();
    const std::string config = (dir_ / "default.pa").string();
    // Staying in the foreground keeps pid_ the server's own process, which the destructor signals.
    // The idle time of -1 stops the server from exiting while no client is connected.
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "-F",
                                     config,
                                     "--use-pid-file=no",
                                     "--disable-shm=yes",
                                     "--log-target=file:" + (dir_ / "pulse.log").string()};
    // Holds pointers into the strings of `args`, which must stay unchanged until the spawn. The
    // list has to end with a null pointer, hence the extra place.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_texts = {home, runtime, pulse_runtime, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    envp.reserve(env_texts.size() + 1);
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Returns an error number rather than setting errno, and leaves the pid unspecified on
    // failure, so pid_ is put back to -1.
    if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
      return;
    }
    // The socket appears once the server has loaded its protocol module. If it never does, the
    // loop gives up after 10 seconds and ready() answers false.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end && !fs::exists(dir_ / "native"))
      std::this_thread::sleep_for(10ms);
  }
  ~PulseServer() {
    // The check matters: kill() with -1 would signal every process the user may signal. Waiting
    // for the exit reaps the child and makes sure it has stopped using the directory, which is
    // removed after this body.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool ready() const { return pid_ > 0 && fs::exists(dir_ / "native"); }
  std::string server() const { return "unix:" + (dir_ / "native").string(); }
  std::string log() const {
    std::ifstream in(dir_ / "pulse.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  common::testing::TempDir dir_{"voice-pulse"};
  pid_t pid_ = -1;
};

struct Wav {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::vector<std::int16_t> samples;
};

// Expects the plain 44-byte header and checks only the length. Text that is too short gives a rate
// of 0, for which frequency() answers 0.
Wav parse_wav(const std::string& s) {
  Wav w;
  if (s.size() < 44) return w;
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      (static_cast<unsigned char>(s[at + 1]) << 8));
  };
  w.channels = u16(22);
  // Joins two 16-bit halves, low half first. For 96000 these are 30464 and 1: 30464 + 65536.
  w.rate = u16(24) | (static_cast<std::uint32_t>(u16(26)) << 16);
  for (std::size_t i = 44; i + 1 < s.size(); i += 2)
    w.samples.push_back(static_cast<std::int16_t>(u16(i)));
  return w;
}

// The tone's frequency from its rising zero crossings, between the first and the last.
double frequency(const Wav& w) {
  std::vector<std::size_t> rising;
  // A crossing needs a negative sample followed by one at or above zero, so a sample of exactly 0
  // isn't counted twice. Silence has no crossings and ends in a frequency of 0.
  for (std::size_t i = 1; i < w.samples.size(); ++i)
    if (w.samples[i - 1] < 0 && w.samples[i] >= 0) rising.push_back(i);
  if (rising.size() < 2 || w.rate == 0) return 0;
  // n crossings enclose n - 1 whole periods, and the partial periods at both ends are left out.
  // With 441 crossings over 16000 samples at 16 kHz, that is 440 periods in one second.
  const double span = static_cast<double>(rising.back() - rising.front()) / w.rate;
  return static_cast<double>(rising.size() - 1) / span;
}

class RealAudioTest : public VoiceAppTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse_.ready()) << "the private PulseAudio server did not start:\n" << pulse_.log();
    // The variables must be set before the audio library connects, so this comes before
    // build_app(). set_env() gives a true value on failure.
    ASSERT_FALSE(platform::set_env("PULSE_SERVER", pulse_.server()));
    ASSERT_FALSE(platform::set_env("JACK_NO_START_SERVER", "1"));
    build_app(nullptr);  // the system's audio: PortAudio
    // Arrival times are kept next to the events because the throttling check needs them. The mutex
    // is there since events may arrive on another thread than the test's.
    handle().listen(kRecordingAmplitudeEvent, [this](const shell::Event&) {
      std::lock_guard lock(times_mutex_);
      amplitude_times_.push_back(std::chrono::steady_clock::now());
    });
  }

  PulseServer pulse_;
  std::mutex times_mutex_;
  std::vector<std::chrono::steady_clock::time_point> amplitude_times_;
};

TEST_F(RealAudioTest, RecordsTheToneAtTheDeviceRate) {
  auto started = call("start_recording", Json::object({{"outputDir", dir_.path().string()},
                                                       {"captureMic", true},
                                                       {"captureSystem", false}}));
  ASSERT_TRUE(started) << started.error().dump() << "\n" << pulse_.log();
  std::this_thread::sleep_for(1s);
  auto stopped = call("stop_recording");
  ASSERT_TRUE(stopped) << stopped.error().dump();
  EXPECT_NEAR((*stopped)["durationMs"].get<double>(), 1000, 500);

  const Wav wav = parse_wav(common::testing::file_text((*stopped)["path"].get<std::string>()));
  // The expected rate is asked of the device rather than assumed to be the source's 48000.
  auto device = platform::audio::portaudio_host()->default_input_device();
  ASSERT_TRUE(device);
  auto config = device->default_input_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.rate, config->sample_rate);
  // More than half a second of sound out of about one, which leaves room for a slow start of the
  // stream.
  EXPECT_GT(wav.samples.size(), config->sample_rate / 2);
  EXPECT_NEAR(frequency(wav), kTone, kTone * 0.02);

  std::vector<Json> levels = events_named(kRecordingAmplitudeEvent);
  ASSERT_GE(levels.size(), 3u);
  levels.pop_back();  // the zero level of the finish
  EXPECT_TRUE(std::any_of(levels.begin(), levels.end(),
                          [](const Json& l) { return l["level"].get<double>() > 0.1; }));
  // At most one event per 50 ms: n events span at least (n - 1) * 50 ms, give or take the
  // delivery of the first and the last.
  std::lock_guard lock(times_mutex_);
  ASSERT_GE(amplitude_times_.size(), 3u);
  // The last event is the finish's zero level, which isn't throttled, so the span ends at the one
  // before it. With 20 events the span runs from index 0 to 18, and 18 gaps need at least 900 ms,
  // less the 50 ms allowed for delivery.
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(
      amplitude_times_[amplitude_times_.size() - 2] - amplitude_times_.front());
  EXPECT_LE(static_cast<long>(amplitude_times_.size() - 2) * 50, span.count() + 50);
}

TEST_F(RealAudioTest, DictationUploadsASixteenKilohertzFileAndAnswersTheText) {
  SttServer server;
  // The answer is set before dictation starts, so it is ready when the stop uploads the file.
  server.reply(SttReply{.body = R"({"success":true,"data":{"content":"a tone"}})"});
  const Json config = Json::object({{"apiUrl", server.url()}, {"sampleRate", "16000"}});
  ASSERT_EQ(call("start_transcription",
                 Json::object({{"outputDir", dir_.path().string()}, {"config", config}})),
            Json(nullptr));
  std::this_thread::sleep_for(700ms);
  auto result = call("stop_transcription");
  ASSERT_TRUE(result) << result.error().dump();
  EXPECT_EQ((*result)["text"], "a tone");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto parts = parse_form(requests[0]);
  ASSERT_FALSE(parts.empty());
  // The first part of the form is the audio file itself.
  const Wav wav = parse_wav(parts[0].data);
  EXPECT_EQ(wav.rate, 16000u);
  // 700 ms at 16 kHz is about 11200 samples, and 4000 are enough to pass.
  EXPECT_GT(wav.samples.size(), 16000u / 4);
  // The right pitch shows that the samples really were resampled: 48 kHz samples merely labelled
  // as 16 kHz would measure about 147 Hz.
  EXPECT_NEAR(frequency(wav), kTone, kTone * 0.02);
  EXPECT_FALSE(events_named(kSpeechAmplitudeEvent).empty());
}

}  // namespace
}  // namespace quarvel::voice::testing
