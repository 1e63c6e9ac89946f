/*
 * Carries a page's command to its handler and brings back one answer. Copies of a Responder share
 * one state, in which the first answer wins and later ones are dropped. If the last copy goes
 * unanswered, the state's destructor sends an error itself.
 */
#include "shell/ipc.h"

#include <atomic>
#include <mutex>

#include "shell/app.h"

namespace quarvel::shell {

Payload Payload::bytes(std::vector<std::uint8_t> raw) {
  Payload p;
  p.json_ = nullptr;
  p.raw_ = std::move(raw);
  return p;
}

// The shared empty vector lets a reference be returned even when the payload holds no bytes.
const std::vector<std::uint8_t>& Payload::raw() const {
  static const std::vector<std::uint8_t> empty;
  return raw_ ? *raw_ : empty;
}

struct Responder::State {
  std::mutex mutex;
  Sink sink;
  bool answered = false;

  // The last copy is gone and nobody answered (a task failed or forgot): the page must not wait
  // for ever.
  ~State() {
    if (!answered && sink) {
      // An exception leaving a destructor would end the program, so whatever the sink throws is
      // swallowed.
      try {
        sink(std::unexpected(Json("the command ended without an answer")));
      } catch (...) {
      }
    }
  }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

void Responder::respond(InvokeResult result) const {
  if (!state_) return;
  Sink sink;
  {
    // The sink is taken under the lock but called after it, so a sink that asks this responder for
    // its state doesn't deadlock.
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return;
    state_->answered = true;
    sink = std::move(state_->sink);
  }
  if (sink) sink(std::move(result));
}

void Responder::resolve(Json value) const {
  respond(InvokeResult(std::move(value)));
}
void Responder::reject(Json error) const {
  respond(std::unexpected(std::move(error)));
}

bool Responder::answered() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

Invoke::Invoke(std::shared_ptr<detail::AppCore> core, std::string plugin, std::string command,
               Payload payload, Caller caller, Grant grant, Responder responder)
    : core_(std::move(core)),
      plugin_(std::move(plugin)),
      command_(std::move(command)),
      payload_(std::move(payload)),
      caller_(std::move(caller)),
      grant_(std::move(grant)),
      responder_(std::move(responder)) {}

AppHandle Invoke::app() const {
  return AppHandle(core_);
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::optional<PluginCommand> split_plugin_command(std::string_view text) {
  constexpr std::string_view prefix = "plugin:";
  if (!text.starts_with(prefix)) return std::nullopt;
  auto rest = text.substr(prefix.size());
  // The first bar splits, so "plugin:window|set_size" gives "window" and "set_size", and later
  // bars stay in the command. Either part may be empty.
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return PluginCommand{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

}  // namespace quarvel::shell
