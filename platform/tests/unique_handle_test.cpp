// The owner of the system's handles: each handle closed exactly once, whichever way it leaves
// its owner, and the classes that hold one (files, folders, pipe readers) keep that through
// their moves.

#include "platform/unique_handle.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/temp_dir.h"
#include "platform/file_system.h"

namespace quarvel::platform {
namespace {

// A kind whose handles are plain numbers and whose closing is recorded; 13 fails to close.
std::vector<int> g_closed;

struct RecordedKind {
  using Native = int;
  static constexpr Native kNone = -1;
  static constexpr bool valid(Native h) noexcept { return h >= 0; }
  static std::error_code close(Native h) noexcept {
    g_closed.push_back(h);
    return h == 13 ? std::make_error_code(std::errc::io_error) : std::error_code{};
  }
};
using Recorded = Unique<RecordedKind>;

TEST(UniqueHandle, EveryHandleIsClosedOnceWhicheverWayItLeaves) {
  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<int> closed;  // in order, once everything went out of scope
  };
  const std::vector<Case> cases = {
      {"dropped", [] { Recorded a(1); }, {1}},
      {"moved into a new owner, both dropped",
       [] {
         Recorded a(1);
         Recorded b(std::move(a));
         // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is checked
         EXPECT_FALSE(a.valid());
         EXPECT_EQ(b.get(), 1);
       },
       {1}},
      {"an owner given another's handle closes its own first",
       [] {
         Recorded a(1), b(2);
         b = std::move(a);
         EXPECT_EQ(g_closed, std::vector<int>{2});
       },
       {2, 1}},
      {"moved onto itself",
       [] {
         Recorded a(1);
         Recorded& same = a;
         a = std::move(same);
         EXPECT_TRUE(g_closed.empty());
       },
       {1}},
      {"reset to the handle it holds",
       [] {
         Recorded a(1);
         a.reset(1);
       },
       {1}},
      {"reset to another",
       [] {
         Recorded a(1);
         a.reset(2);
       },
       {1, 2}},
      {"released", [] { EXPECT_EQ(Recorded(1).release(), 1); }, {}},
      {"nothing held",
       [] {
         Recorded a;
         a.reset();
         a = Recorded();
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_closed.clear();
    c.run();
    EXPECT_EQ(g_closed, c.closed);
  }
}

TEST(UniqueHandle, ClosingNowReportsTheSystemsAnswerAndLeavesNothingToCloseAgain) {
  g_closed.clear();
  {
    Recorded failing(13), fine(2), none;
    EXPECT_EQ(failing.close(), std::errc::io_error);
    EXPECT_FALSE(failing.valid());
    EXPECT_EQ(fine.close(), std::error_code{});
    EXPECT_EQ(fine.close(), std::error_code{});
    EXPECT_EQ(none.close(), std::error_code{});
  }
  EXPECT_EQ(g_closed, (std::vector<int>{13, 2}));
}

// With real handles a second close after a move would close the one the new owner uses (or,
// on POSIX, whatever descriptor the system handed out next under that number).
TEST(UniqueHandle, AFileOrFolderMovedAwayStaysOpenWhereItWentAfterItsSourceIsGone) {
  common::testing::TempDir dir("qv-owner");
  const std::string path = (dir.path() / "moved.txt").string();
  File kept;
  {
    auto opened = File::create_new(path);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    File source = std::move(*opened);
    kept = std::move(source);
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is checked
    EXPECT_FALSE(source.is_open());
    EXPECT_EQ(source.close(), std::error_code{});
  }
  ASSERT_TRUE(kept.is_open());
  EXPECT_EQ(kept.write_all("still open"), std::error_code{});
  EXPECT_EQ(kept.close(), std::error_code{});
  EXPECT_FALSE(kept.is_open());

  Folder folder;
  {
    auto opened = Folder::open(dir.path().string());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    Folder source = std::move(*opened);
    folder = std::move(source);
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is checked
    EXPECT_FALSE(source.is_open());
  }
  auto entries = folder.entries();
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().name, "moved.txt");
}

}  // namespace
}  // namespace quarvel::platform
