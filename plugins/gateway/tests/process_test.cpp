// The agent once it runs: its output in the log, the stop, tree termination and its limits, and
// the final clean-up's exchange.

#include "plugins/gateway/src/process.h"

#include <gtest/gtest.h>

#include "plugins/gateway/src/health.h"
#include "plugins/gateway/tests/gateway_fixture.h"

namespace quarvel::gateway::testing {
namespace {

// The splitter holds an unfinished line between feeds: "tw" waits for the "o" of the next call and
// comes out as "two". A carriage return before the line feed is dropped, and an empty line is
// still handed over as an empty string, so any filtering of blank lines has to happen in a later
// step.
TEST(LineSplitterTest, SplitsOnLineFeedsAndCutsLongLines) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); });
  splitter.feed("one\r\ntw");
  splitter.feed("o\n\nthree");
  // The held "three" joins the x's, so this line is kMaxOutputLine + 15 characters before the cut.
  // The surplus is thrown away up to the line feed; were it passed on as a line of its own, there
  // would be six lines instead of five.
  splitter.feed(std::string(kMaxOutputLine + 10, 'x') + "\nlast");
  // "last" has no line feed, so only finish() hands it over. Without this call the last words of a
  // process that ends in the middle of a line would be lost.
  splitter.finish();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "one");
  EXPECT_EQ(lines[1], "two");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3].substr(0, 5), "three");
  EXPECT_EQ(lines[3].size(), kMaxOutputLine);
  EXPECT_EQ(lines[4], "last");
}

TEST_F(GatewayTest, AgentOutputReachesTheLogLineByLine) {
  // More than a pipe holds, so a reader that stopped would block the agent.
  std::string out = "hello\r\n   \n[ws] frame sent\nbad \xff\xfe bytes\n";
  // Each line is 74 to 77 bytes long, so the 2000 of them come to about 150 KB.
  for (int i = 0; i < 2000; ++i)
    out += "flood line " + std::to_string(i) + " " + std::string(60, '.') + "\n";
  // This line must be cut, and "after" behind it shows that reading goes on normally once the
  // surplus is dropped.
  out += std::string(100 * 1024, 'y') + "\nafter\n";
  write_file(root_ / "out.bin", out);
  write_file(root_ / "err.bin", "[ws] on stderr\n \t \nwarned\n");
  knobs({{"stdout_file", (root_ / "out.bin").string()},
         {"stderr_file", (root_ / "err.bin").string()}});
  auto& manager = make_manager();
  ASSERT_TRUE(start(manager).has_value());
  // The log fills up independently of start(), so the test waits for this line, which the agent
  // prints after the contents of the file, before it reads the records.
  ASSERT_TRUE(eventually([&] { return capture_->has(kStdoutTarget, "stand-in listening"); }));

  std::vector<std::string> logged;
  for (const auto& r : capture_->records())
    if (r.target == kStdoutTarget) {
      EXPECT_EQ(r.level, log::Level::info);
      logged.push_back(r.message);
    }
  // The file gives 2004 lines: "hello", the one with bad bytes, 2000 of the flood, the long one
  // and "after". The blank line and the "[ws]" line are filtered out, and the agent's own
  // listening line comes on top, hence "at least".
  ASSERT_GE(logged.size(), 2004u);
  EXPECT_EQ(logged[0], "hello");
  // Each of the two invalid bytes becomes a replacement character of its own, EF BF BD in UTF-8,
  // so a log message is valid text whatever the agent prints.
  EXPECT_EQ(logged[1], "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
  EXPECT_EQ(logged[2], "flood line 0 " + std::string(60, '.'));
  EXPECT_EQ(logged[2001], "flood line 1999 " + std::string(60, '.'));
  EXPECT_EQ(logged[2002].size(), kMaxOutputLine);
  EXPECT_TRUE(logged[2003] == "after");
  EXPECT_TRUE(capture_->matching(kStdoutTarget, "[ws]").empty());

  ASSERT_TRUE(eventually([&] { return capture_->has(kStderrTarget, "warned"); }));
  std::vector<std::string> warned;
  for (const auto& r : capture_->records())
    if (r.target == kStderrTarget) {
      EXPECT_EQ(r.level, log::Level::warn);
      warned.push_back(r.message);
    }
  // On stderr only the blank line is dropped. The "[ws]" filter applies to stdout alone, so an
  // error with that prefix still reaches the log.
  EXPECT_EQ(warned, (std::vector<std::string>{"[ws] on stderr", "warned"}));
}

TEST_F(GatewayTest, StopAsksTheAgentToExitAndEndsItsTree) {
  // The grandchild does not follow its parent by itself: only the tree termination ends it.
  knobs({{"spawn_child", true},
         {"outlive_parent", true},
         {"child_pid_file", (root_ / "grandchild").string()}});
  auto& manager = make_manager();
  ASSERT_TRUE(start(manager).has_value());
  // The file has to be filled before it is read, as std::stoul throws on empty text.
  ASSERT_TRUE(eventually([&] { return !read_file(root_ / "grandchild").empty(); }));
  // The pid is copied before the stop, which sets tracked_pid back to 0.
  const auto agent = manager.tracked_pid.load();
  const auto grandchild = static_cast<std::uint32_t>(std::stoul(read_file(root_ / "grandchild")));
  ASSERT_TRUE(running(grandchild));

  stop(manager);
  EXPECT_FALSE(manager.wanted.load());
  EXPECT_EQ(manager.read_status(), GatewayStatus::stopped);
  EXPECT_FALSE(manager.child.has_value());
  EXPECT_EQ(manager.tracked_pid.load(), 0u);
  const auto info = snapshot(manager);
  EXPECT_FALSE(info.uptime_secs.has_value());
  // A stop clears the uptime, the handle and the pid but keeps the port.
  EXPECT_EQ(info.port, port_);
  EXPECT_TRUE(capture_->has(kManagerTarget, "Sent HTTP exit request to agent: port=" +
                                                std::to_string(port_) + ", status=200 OK"));
  EXPECT_TRUE(capture_->has(kProcessTarget, "stage=stop, pid=" + std::to_string(agent)));
  // stop() may return before the system has removed both processes, so their end is polled for.
  // The reaping is also logged later, on its own.
  EXPECT_TRUE(eventually([&] { return !running(agent) && !running(grandchild); }));
  EXPECT_TRUE(eventually(
      [&] { return capture_->has(kProcessTarget, "Reaped released agent process: reason=stop"); }));
}

// With no agent at all, each step of the stop still runs and logs its own outcome: the exit
// request fails, the signal is skipped, and the status ends as stopped all the same.
TEST_F(GatewayTest, StopWithNothingTrackedOnlyLogs) {
  auto& manager = make_manager();
  stop(manager);
  EXPECT_EQ(manager.read_status(), GatewayStatus::stopped);
  EXPECT_TRUE(capture_->has(
      kManagerTarget, "Stopping agent: port=" + std::to_string(port_) + ", tracked_pid=None"));
  EXPECT_TRUE(capture_->has(kManagerTarget, "HTTP exit request did not return normally"));
  EXPECT_TRUE(capture_->has(kProcessTarget, "Signal stop skipped because no PID is tracked"));
  EXPECT_TRUE(capture_->has(kProcessTarget, "child_pid=None, tracked_pid=0"));
}

TEST_F(GatewayTest, AStrangerOnThePortNeverGetsItsNamedProcessSignalled) {
  // Some other program answers health on the port and names a process that is not an agent.
  const auto named = *start_bystander().id();
  // The reported parent is 1, not this process, so the start takes the stranger for an inherited
  // agent and tries to stop it. That leads straight to the check of which program the named pid
  // belongs to.
  TcpStub stranger(TcpStub::http(
      "200 OK", R"({"ok":true,"process":{"id":)" + std::to_string(named) + R"(,"ppid":1}})"));

  auto o = options();
  o.port = stranger.port();
  // The stranger does not let go of its port, so the start waits out this whole limit; a short one
  // keeps the test quick.
  o.timings.port_release_timeout = 100ms;
  auto& manager = make_manager(o);
  auto started = start(manager);
  ASSERT_FALSE(started.has_value());  // the stranger keeps its port
  EXPECT_TRUE(capture_->has(kProcessTarget,
                            "Refusing to terminate a process that is not the "
                            "bundled agent: stage=stop, pid=" +
                                std::to_string(named)));
  // There is no event to wait for when nothing should happen, so a wrong termination gets a moment
  // to show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(running(named));

  // Nor at the final clean-up.
  manager.tracked_pid.store(named);
  // The pid was stored by hand just before, so the clean-up has a target and must refuse it by the
  // same check.
  final_process_cleanup(manager);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(running(named));
}

TEST_F(GatewayTest, FinalCleanupLabelsWhatTheAgentDid) {
  struct Case {
    TcpStub::Serve serve;
    std::string label;
  };
  // The first label ends after the first digit of the byte count, because the log is searched for
  // a part of a message and the exact length of the answer does not matter.
  const Case cases[] = {
      {TcpStub::http("200 OK", "{}"), "result=response-bytes=1"},
      {[](TcpStub::Socket& s) {
         // The request is read before the close, since closing a socket with unread data can reset
         // the connection instead of ending it in order.
         TcpStub::read_head(s);
         s.close();
       },
       "result=connection-closed"},
      {[](TcpStub::Socket& s) {
         TcpStub::read_head(s);
         // The connection stays open and silent for longer than the clean-up waits for an answer.
         std::this_thread::sleep_for(300ms);
       },
       "result=response-wait-timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Records of the case before would otherwise satisfy the checks of this one.
    capture_->clear();
    TcpStub agent(c.serve);
    auto o = options();
    o.port = agent.port();
    auto& manager = make_manager(o);
    // A writer holding the port lock at exit does not change where the request goes.
    std::unique_lock held(manager.port_lock);
    // This thread holds the port lock during the call, so a clean-up that waited for the lock
    // would never return.
    final_cleanup(manager);
    held.unlock();
    EXPECT_TRUE(capture_->has(kManagerTarget, c.label)) << c.label;
    EXPECT_TRUE(capture_->has(kManagerTarget, "port=" + std::to_string(agent.port())));
    EXPECT_TRUE(
        capture_->has(kProcessTarget, "No tracked agent process needs final synchronous cleanup"));
  }

  capture_->clear();
  auto& manager = make_manager();  // nothing listens on its port
  std::unique_lock child_held(manager.child_mutex);
  manager.tracked_pid.store(0);
  // The child mutex is held by this same thread, so the clean-up may only try it. It logs that it
  // could not get the lock and finishes, rather than hanging the exit of the app.
  final_cleanup(manager);
  child_held.unlock();
  EXPECT_TRUE(capture_->has(kManagerTarget, "Synchronous HTTP exit connection failed"));
  EXPECT_TRUE(capture_->has(kProcessTarget, "Could not lock managed child during final cleanup"));
  EXPECT_TRUE(capture_->has(kProcessTarget, "child_lock_acquired=false"));
}

TEST_F(GatewayTest, FinalCleanupForcesTheTrackedTreeDown) {
  // The agent disregards the exit request, which leaves the forced termination as the only thing
  // that can end it.
  knobs({{"ignore_exit", true}});
  auto& manager = make_manager();
  ASSERT_TRUE(start(manager).has_value());
  const auto pid = manager.tracked_pid.load();
  final_cleanup(manager);
  EXPECT_TRUE(capture_->has(kProcessTarget,
                            "stage=final-cleanup, pid=" + std::to_string(pid) + ", force=true"));
  EXPECT_TRUE(eventually([&] { return !running(pid); }));
  // The clean-up changes no state.
  EXPECT_EQ(manager.read_status(), GatewayStatus::running);
}

}  // namespace
}  // namespace quarvel::gateway::testing
