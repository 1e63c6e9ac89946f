// What a page hands the headless backend: a command and its arguments, the arguments any JSON
// value however deep (the backend's driver takes values, not text, so they are built here with
// the library's own unbounded reader). Every call is answered, and every answer and event can
// be written as JSON text; a value past the nesting limit of outside JSON is refused before a
// command sees it.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/strict_json.h"
#include "shell/tests/fixture.h"

namespace {

using namespace quarvel;

constexpr std::array<const char*, 8> kCommands{"plugin:event|emit",
                                               "plugin:event|emit_to",
                                               "plugin:menu|new",
                                               "plugin:path|join",
                                               "plugin:path|normalize",
                                               "plugin:path|basename",
                                               "plugin:path|resolve_directory",
                                               "plugin:app|version"};

// One application for many inputs; made afresh now and then, so the menus and resources pages
// leave behind do not pile up.
shell::testing::TestApp& app() {
  static std::optional<shell::testing::TestApp> t;
  static int uses = 0;
  if (!t || ++uses % 2000 == 0) {
    t.reset();
    t.emplace();
    if (!t->build(shell::Builder())) std::abort();
    t->open("main");
  }
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* command = kCommands[data[0] % kCommands.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  shell::Json args = shell::Json::parse(text, nullptr, false);
  if (args.is_discarded()) return 0;
  const bool too_deep = common::nested_deeper_than(args, common::kMaxJsonDepth - 1);

  auto& t = app();
  auto answer = t.driver->invoke_wait("main", command, std::move(args), std::chrono::seconds(5));
  if (!answer && answer.error() == shell::Json("no answer")) std::abort();
  if (too_deep && answer) std::abort();
  (void)common::json_text(answer ? *answer : answer.error());
  for (const auto& event : t.driver->received("main")) (void)common::json_text(event.payload);
  t.driver->clear_received("main");
  return 0;
}
