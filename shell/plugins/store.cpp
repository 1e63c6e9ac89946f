/*
 * Keeps JSON object files in memory and lets the page and native code read and change them by key.
 * A page command passes from the invoke handler to a worker, where run_command decodes its
 * arguments, looks the store up by resource id and calls one Store method. The mutators end in
 * changed(), which raises version_ and restarts the auto-save timer; a store is dirty while
 * saved_version_ differs from version_. Timer, exit and drop all write through save_if_dirty.
 * Within a Store, save_mutex_ is taken before mutex_, and mutex_ is not held while the file is
 * written.
 */
#include "shell/plugins/store.h"

#include <system_error>

#include "common/atomic_write.h"
#include "common/path_parts.h"
#include "common/strict_json.h"
#include "log/log.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "shell/args.h"
#include "shell/plugins/ready_made.h"

namespace quarvel::shell::store {

namespace fs = std::filesystem;

namespace {

// The log target under which failed background and exit saves are reported; no caller is waiting
// for those results.
constexpr const char* kTarget = "shell::store";

// Gives the system's text followed by its number, so a missing file on Linux reads "No such file
// or directory (os error 2)". The number stays useful when the text is localised.
std::string describe_error(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// The file's text: indented by two spaces a level, so people can read it, unless the indentation
// would outweigh the content. Every line of a value nested n levels starts with 2n spaces, so a
// long list deep inside one would make a file a hundred times its content; such a file is
// written on one line instead, which reads back the same.
std::string file_text(const Json& entries) {
  // Up to this size the indented text is used without building the one-line text at all, whatever
  // the ratio between them.
  constexpr std::size_t kAlwaysIndented = 64 * 1024;
  // Past that, the indented text may be at most this many times the one-line text.
  constexpr std::size_t kMostIndentation = 4;
  // Beyond 64 KiB both texts are built and compared. With a one-line text of 100 KiB, an indented
  // text of up to 400 KiB is kept; a larger one gives way to the one-line text.
  std::string indented = common::json_text(entries, 2);
  if (indented.size() <= kAlwaysIndented) return indented;
  std::string compact = common::json_text(entries);
  // The reader takes files up to kMaxStoreFileBytes; set keeps the one-line text within it.
  return indented.size() <= kMostIndentation * compact.size() &&
                 indented.size() <= kMaxStoreFileBytes
             ? indented
             : compact;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Store

Store::Store(ResourceId rid, fs::path path, StoreOptions options, Json entries,
             std::shared_ptr<Runtime> runtime)
    : rid_(rid),
      path_(std::move(path)),
      options_(std::move(options)),
      runtime_(std::move(runtime)),
      entries_(std::move(entries)) {}

// A pending timer holds only a weak reference, so a store can be destroyed while one is armed.
// Cancelling it here spares the runtime a callback that would find nothing to do.
Store::~Store() {
  cancel_auto_save();
}

// Answers a copy, which stays valid after the lock is released and other threads change the store.
// A stored null comes back as a Json null, a missing key as nullopt.
std::optional<Json> Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return *it;
}

bool Store::has(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(key);
}

// Either stores the value and marks the store changed, or fails and leaves entries, version and
// timer as they were. The depth limit is one less than the reader's because the file's outer
// object uses up one level: with a limit of 10, a value could nest 9 deep.
Result<void> Store::set(const std::string& key, Json value) {
  // The file nests each value one level inside its own object, and it must read back whole:
  // a value its reader would refuse is refused here, before the file could hold it.
  if (common::nested_deeper_than(value, common::kMaxJsonDepth - 1))
    return std::unexpected("the value of `" + key +
                           "` cannot be stored: its file could not be read again (" +
                           common::nesting_error() + ")");
  std::lock_guard lock(mutex_);
  // The old value is moved out rather than copied; the moved-from slot is overwritten by the
  // assignment to the same key just below.
  std::optional<Json> previous;
  if (auto it = entries_.find(key); it != entries_.end()) previous = std::move(*it);
  entries_[key] = std::move(value);
  // Nor may the file outgrow what its reader takes.
  if (common::json_text(entries_).size() > kMaxStoreFileBytes) {
    // Undoes the trial assignment: an existing key gets its old value back in its old place, a new
    // key disappears. The size is measured over all entries, so a small value can be refused when
    // the store is nearly full.
    if (previous)
      entries_[key] = std::move(*previous);
    else
      entries_.erase(key);
    return std::unexpected("the value of `" + key +
                           "` cannot be stored: its file could not be read again (larger than " +
                           std::to_string(kMaxStoreFileBytes) + " bytes)");
  }
  // Reached only when both limits hold. Setting a key to the value it already has also counts as a
  // change and leads to a write.
  changed();
  return {};
}

// A missing key returns before changed(), so removing nothing neither dirties the store nor
// restarts the timer.
bool Store::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  changed();
  return true;
}

// Assigns an empty object rather than a null, because the file must hold an object to be readable
// again. Clearing an empty store still counts as a change.
void Store::clear() {
  std::lock_guard lock(mutex_);
  entries_ = Json::object();
  changed();
}

// Changes memory only; the file keeps its old content until the next save. Keys that are not among
// the defaults are dropped.
void Store::reset() {
  std::lock_guard lock(mutex_);
  entries_ = options_.defaults;
  changed();
}

// Copies the keys under the lock, so the caller can loop over them while other threads change the
// store. Keys, values and entries fetched by separate calls may therefore come from different
// states.
std::vector<std::string> Store::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_.items()) out.push_back(k);
  return out;
}

std::vector<Json> Store::values() const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& [k, v] : entries_.items()) out.push_back(v);
  return out;
}

// Takes keys and values under one lock, so each pair belongs together, which separate calls to
// keys and values cannot promise.
std::vector<std::pair<std::string, Json>> Store::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& [k, v] : entries_.items()) out.emplace_back(k, v);
  return out;
}

std::size_t Store::length() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Every call restarts the wait, so a burst of changes ends in one write. With a delay of 100 ms,
// changes at 0, 60 and 120 ms lead to a save at about 220 ms. Without a delay or a runtime the
// change is only counted, and waits for an explicit save or the exit.
void Store::changed() {
  ++version_;
  if (!options_.auto_save || !runtime_) return;
  if (timer_) runtime_->cancel_timer(*timer_);
  // The callback holds a weak reference so that an armed timer does not keep the store alive; once
  // it fires, `self` keeps the store alive until the save is done.
  timer_ = runtime_->spawn_after(*options_.auto_save, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    {
      // The lock must end with this block, since save_if_dirty locks mutex_ again and a std::mutex
      // cannot be locked twice by one thread.
      std::lock_guard lock(self->mutex_);
      self->timer_.reset();
    }
    if (auto saved = self->save_if_dirty(); !saved)
      log::warn(kTarget, "Failed to save a store", {log::str("error", saved.error())});
  });
}

// Takes the timer id out under the lock and cancels after releasing it. The swap leaves timer_
// empty, so a second call has nothing to cancel.
void Store::cancel_auto_save() {
  std::optional<TimerId> timer;
  {
    std::lock_guard lock(mutex_);
    timer.swap(timer_);
  }
  if (timer && runtime_) runtime_->cancel_timer(*timer);
}

// Reads the file before taking the lock, so other callers are not held up by the disk. Success
// discards unsaved changes and makes both versions equal: with version_ 7 and saved_version_ 5,
// both become 8. An auto-save timer already armed is left alone; if nothing changes before it
// fires, it finds the store clean and writes nothing.
Result<void> Store::reload() {
  auto read = read_store_file(path_);
  if (!read) return std::unexpected(read.error());
  std::lock_guard lock(mutex_);
  // The outer result has already been checked; the inner optional is empty when the file does not
  // exist.
  if (read->has_value())
    entries_ = std::move(**read);
  else
    entries_ = options_.defaults;
  // What is in memory now is what the file holds (or the defaults for a missing file).
  saved_version_ = ++version_;
  return {};
}

// Writes even when nothing has changed; save_if_dirty is the variant that skips. Text and version
// are taken under one lock so they describe the same state, and the slow write then runs without
// mutex_, leaving reads and changes free to go on.
Result<void> Store::save() {
  std::lock_guard save_lock(save_mutex_);
  std::string text;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(mutex_);
    text = file_text(entries_);
    version = version_;
  }
  auto written = common::write_file_atomically(path_.string(), text);
  if (!written) {
    std::string message =
        "failed to save " + path_.string() + ": " + describe_error(written.error().code);
    // When the write helper could not finish but kept its temporary file, the message names it so
    // the content can be recovered by hand.
    if (!written.error().kept_temp_path.empty())
      message += "; the content is kept in " + written.error().kept_temp_path;
    // saved_version_ is left alone on failure, so the store stays dirty and a later save or the
    // one at exit tries again.
    return std::unexpected(message);
  }
  std::lock_guard lock(mutex_);
  // Records the version that was written, not the current one. If version 7 was written while a
  // change made it 8, saved_version_ becomes 7 and the store stays dirty. The comparison keeps a
  // reload that finished during the write from being set back to a lower number.
  if (saved_version_ < version) saved_version_ = version;
  return {};
}

// The lock is dropped before save, which takes it again. A change slipping in between does no
// harm, because save takes its own snapshot.
Result<void> Store::save_if_dirty() {
  {
    std::lock_guard lock(mutex_);
    if (saved_version_ == version_) return {};
  }
  return save();
}

// Has three outcomes: an error, an empty optional for a missing file, and an object. Callers must
// keep the first two apart, since only a missing file may be replaced by defaults.
Result<std::optional<Json>> read_store_file(const fs::path& path) {
  std::error_code ec;
  // exists answers false both for a missing file and for a failed lookup, such as a folder without
  // permission; only the second sets ec. Treating it as missing would start from defaults and
  // later overwrite the real file.
  if (!fs::exists(path, ec)) {
    if (ec) return std::unexpected("failed to read " + path.string() + ": " + describe_error(ec));
    return std::optional<Json>{};
  }
  // Another program may have put anything at the path: a pipe or a device is refused rather
  // than waited on or read without end.
  auto text = platform::read_regular_file(platform::utf8_from_path(path), kMaxStoreFileBytes);
  // Only a system error carries an error code worth printing; the other kinds describe themselves
  // in text.
  if (!text) {
    const auto& error = text.error();
    return std::unexpected("failed to read " + path.string() + ": " +
                           (error.kind == platform::ReadFileError::Kind::system
                                ? describe_error(error.code)
                                : error.text()));
  }
  // A file that names a member twice is accepted, so a hand-edited store still opens.
  auto parsed = common::read_ordered_json(*text, {.refuse_duplicate_members = false});
  if (!parsed) return std::unexpected("failed to parse " + path.string() + ": " + parsed.error());
  if (!parsed->is_object())
    return std::unexpected("failed to parse " + path.string() +
                           ": the content is not a JSON object");
  return std::optional<Json>(std::move(*parsed));
}

// ---------------------------------------------------------------------------------------------
// StoreCollection

StoreCollection::StoreCollection(Result<fs::path> base, std::shared_ptr<Runtime> runtime)
    : base_(std::move(base)), runtime_(std::move(runtime)) {}

// The static lock makes the lookup and the registration one step. Without it two threads could
// each create a collection, and one file could then have two stores overwriting each other.
StoreCollection& StoreCollection::of(const AppHandle& app) {
  static std::mutex create;
  std::lock_guard lock(create);
  if (auto c = app.try_state<StoreCollection>()) return *c;
  // A failure to find the data folder is kept inside the collection as its base and reported by
  // every later resolve, rather than here.
  app.manage(std::make_shared<StoreCollection>(app.path().app_data_dir(), runtime_ptr()));
  return app.state<StoreCollection>();
}

// Also supplies the key of by_path_, so spellings must meet: "a/./b.json" and "a/b.json" both
// become <base>/a/b.json and share one store. The work is on the text of the path alone and does
// not touch the disk.
Result<fs::path> StoreCollection::resolve(std::string_view path) const {
  if (!base_) return std::unexpected(base_.error());
  if (path.empty()) return std::unexpected(std::string("the store path is empty"));
  // System calls that take C strings would stop at the NUL and open a different, shorter name than
  // the one checked here.
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("the store path holds a NUL character"));
  fs::path rel(path);
  // Joining with an absolute path would discard the base. The two root checks matter on Windows,
  // where "C:x" and "\x" are not absolute yet still leave the base.
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory())
    return std::unexpected("the store path `" + std::string(path) +
                           "` must be relative to the application's data folder");
  // Tested before normalising, so "a/../b.json" is refused too, although it would end up inside.
  for (const auto& part : rel)
    if (part == "..")
      return std::unexpected("the store path `" + std::string(path) +
                             "` must stay inside the application's data folder");
  fs::path full = (*base_ / rel).lexically_normal();
  // Catches names such as "." and "a/", which normalise to a path ending in a separator.
  if (!full.has_filename())
    return std::unexpected("the store path `" + std::string(path) + "` names a folder");
  return full;
}

Result<std::shared_ptr<Store>> StoreCollection::open(std::string_view path, StoreOptions options) {
  auto file = resolve(path);
  if (!file) return std::unexpected(file.error());
  // The lock covers the read so that two first opens of one file make one store.
  std::lock_guard lock(mutex_);
  // A store already open is returned without looking at the file, so its unsaved changes are what
  // the caller sees.
  if (auto it = by_path_.find(*file); it != by_path_.end()) return it->second;
  auto read = read_store_file(*file);
  if (!read) return std::unexpected(read.error());
  // The defaults are copied, not moved, because the options go into the store next and reset needs
  // them there.
  Json entries = read->has_value() ? std::move(**read) : options.defaults;
  // An id is used up only once the file has been read, so a failed open leaves no trace and can be
  // tried again.
  auto store =
      std::make_shared<Store>(next_rid_++, *file, std::move(options), std::move(entries), runtime_);
  by_path_.emplace(*file, store);
  by_rid_.emplace(store->rid(), store);
  return store;
}

// Answers a null pointer, not an error, when the path is valid but no store is open for it; it
// never reads the file.
Result<std::shared_ptr<Store>> StoreCollection::find(std::string_view path) const {
  auto file = resolve(path);
  if (!file) return std::unexpected(file.error());
  std::lock_guard lock(mutex_);
  auto it = by_path_.find(*file);
  if (it == by_path_.end()) return std::shared_ptr<Store>{};
  return it->second;
}

std::shared_ptr<Store> StoreCollection::by_rid(ResourceId rid) const {
  std::lock_guard lock(mutex_);
  auto it = by_rid_.find(rid);
  return it == by_rid_.end() ? nullptr : it->second;
}

// Copies the pointers under the lock and saves after releasing it, so opening and finding stores
// are not blocked by disk writes.
Result<void> StoreCollection::save_all() {
  std::vector<std::shared_ptr<Store>> stores;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [rid, s] : by_rid_) stores.push_back(s);
  }
  Result<void> first;
  for (const auto& s : stores) {
    auto saved = s->save_if_dirty();
    // A failure does not stop the loop, so one unwritable file does not cost the other stores
    // their changes. `first` starts as success and takes only the first error.
    if (!saved && first) first = std::unexpected(saved.error());
  }
  return first;
}

// ---------------------------------------------------------------------------------------------
// Commands

namespace {

using Answer = Result<Json>;

// Absent or null options give the defaults of StoreOptions. A wrong type is an error naming the
// argument, so a mistyped option is not silently ignored.
[[nodiscard]] Result<StoreOptions> decode_options(const Invoke& invoke) {
  StoreOptions options;
  auto given = args::get_optional<Json>(invoke, "options");
  if (!given) return std::unexpected(given.error());
  if (!*given) return options;
  const Json& o = **given;
  if (!o.is_object())
    return std::unexpected(args::invalid_args_text("options", invoke.command(),
                                                   args::invalid_type(o, "struct StoreOptions")));
  if (auto d = o.find("defaults"); d != o.end() && !d->is_null()) {
    if (!d->is_object())
      return std::unexpected(
          args::invalid_args_text("options", invoke.command(), args::invalid_type(*d, "a map")));
    options.defaults = *d;
  }
  // Absent, null and true keep the default of 100 ms, false turns auto-save off, and a number such
  // as 500 sets that many milliseconds.
  if (auto a = o.find("autoSave"); a != o.end() && !a->is_null()) {
    if (a->is_boolean()) {
      if (!a->get<bool>()) options.auto_save.reset();
    } else if (auto ms = args::Decoder<std::uint32_t>::decode(*a)) {
      options.auto_save = std::chrono::milliseconds(*ms);
    } else {
      return std::unexpected(
          args::invalid_args_text("options", invoke.command(),
                                  args::invalid_type(*a, "a boolean or a number of milliseconds")));
    }
  }
  return options;
}

[[nodiscard]] Result<std::shared_ptr<Store>> store_of(const Invoke& invoke) {
  auto rid = args::get<ResourceId>(invoke, "rid");
  if (!rid) return std::unexpected(rid.error());
  auto store = StoreCollection::of(invoke.app()).by_rid(*rid);
  if (!store) return std::unexpected("no store is open with resource id " + std::to_string(*rid));
  return store;
}

// Holds the shared pointer for the whole call, so the reference passed to `fn` stays valid while
// it runs.
template <class F>
[[nodiscard]] Answer on_store(const Invoke& invoke, F fn) {
  auto store = store_of(invoke);
  if (!store) return std::unexpected(store.error());
  return fn(**store);
}

// Runs on a worker. It relies on the handler having let through only names in kCommands, as the
// last branch takes any name left over for a save.
[[nodiscard]] Answer run_command(const Invoke& invoke) {
  const std::string& cmd = invoke.command();
  if (cmd == "load") {
    auto path = args::get<std::string>(invoke, "path");
    if (!path) return std::unexpected(path.error());
    auto options = decode_options(invoke);
    if (!options) return std::unexpected(options.error());
    auto store = StoreCollection::of(invoke.app()).open(*path, std::move(*options));
    if (!store) return std::unexpected(store.error());
    return Json((*store)->rid());
  }
  if (cmd == "get_store") {
    auto path = args::get<std::string>(invoke, "path");
    if (!path) return std::unexpected(path.error());
    auto store = StoreCollection::of(invoke.app()).find(*path);
    if (!store) return std::unexpected(store.error());
    return *store ? Json((*store)->rid()) : Json(nullptr);
  }
  if (cmd == "set") {
    auto key = args::get<std::string>(invoke, "key");
    if (!key) return std::unexpected(key.error());
    auto value = args::get<Json>(invoke, "value");
    if (!value) return std::unexpected(value.error());
    return on_store(invoke, [&](Store& s) -> Answer {
      if (auto stored = s.set(*key, std::move(*value)); !stored)
        return std::unexpected(stored.error());
      return Json(nullptr);
    });
  }
  // These three share the decoding of `key`, so a missing key fails the same way for each.
  if (cmd == "get" || cmd == "has" || cmd == "delete") {
    auto key = args::get<std::string>(invoke, "key");
    if (!key) return std::unexpected(key.error());
    return on_store(invoke, [&](Store& s) -> Answer {
      if (cmd == "has") return Json(s.has(*key));
      if (cmd == "delete") return Json(s.remove(*key));
      // The flag tells a stored null from a missing key.
      auto value = s.get(*key);
      return Json::array({value ? *value : Json(nullptr), value.has_value()});
    });
  }
  return on_store(invoke, [&](Store& s) -> Answer {
    if (cmd == "clear") {
      s.clear();
      return Json(nullptr);
    }
    if (cmd == "reset") {
      s.reset();
      return Json(nullptr);
    }
    if (cmd == "keys") return Json(s.keys());
    if (cmd == "values") {
      // Starts as an explicit array so that an empty store answers [] and not null.
      Json out = Json::array();
      for (auto& v : s.values()) out.push_back(std::move(v));
      return out;
    }
    if (cmd == "entries") {
      Json out = Json::array();
      for (auto& [k, v] : s.entries()) out.push_back(Json::array({k, std::move(v)}));
      return out;
    }
    if (cmd == "length") return Json(s.length());
    // Everything not matched above ends here: reload by name, anything else as save. A name added
    // to kCommands therefore needs its own branch before this line.
    auto done = cmd == "reload" ? s.reload() : s.save();
    if (!done) return std::unexpected(done.error());
    return Json(nullptr);
  });
}

// The names the plugin answers to; run_command must handle each of them.
constexpr std::string_view kCommands[] = {"load",    "get_store", "set",    "get",  "has",
                                          "delete",  "clear",     "reset",  "keys", "values",
                                          "entries", "length",    "reload", "save"};

}  // namespace

Result<Plugin> init() {
  PluginSpec spec;
  spec.name = "store";
  spec.invoke_handler = [](Invoke& invoke) {
    bool known = false;
    for (auto name : kCommands) known = known || invoke.command() == name;
    if (!known) return false;
    // File work stays off the event loop.
    invoke.app().spawn([invoke] {
      // The worker has its own copy of the invoke, since the handler has returned by the time the
      // answer is ready.
      auto answer = run_command(invoke);
      if (answer)
        invoke.resolve(std::move(*answer));
      else
        invoke.reject(answer.error());
    });
    // True claims the command; its answer follows later from the worker.
    return true;
  };
  // Unsaved changes are written when the application exits, and again when it is dropped
  // (which also covers an application that never ran its loop).
  auto save_all = [](const AppHandle& app) {
    // Uses try_state rather than StoreCollection::of, so an application that never opened a store
    // does not create a collection while shutting down.
    auto collection = app.try_state<StoreCollection>();
    if (!collection) return;
    if (auto saved = collection->save_all(); !saved)
      log::warn(kTarget, "Failed to save a store at exit", {log::str("error", saved.error())});
  };
  spec.on_event = [save_all](const AppHandle& app, const RunEvent& event) {
    if (event.kind == RunEvent::Kind::exit) save_all(app);
  };
  // After a successful save at exit the stores are clean, so this second pass writes only what
  // changed since or failed before.
  spec.on_drop = save_all;
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::store

namespace quarvel::shell::plugins {

Result<Plugin> store() {
  return store::init();
}

}  // namespace quarvel::shell::plugins
