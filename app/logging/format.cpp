/*
 * Turns a log record into one line of text ending in a line feed. format_line appends the local
 * time, level, shown spans, target, source location, message and fields to one string, in that
 * order. It does so through a Painter, which adds escape codes only for the coloured console
 * style. No state is kept between calls.
 */
#include "app/logging/format.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

namespace quarvel::app {

namespace {

// Clears every attribute at once, so styles cannot nest: one is closed before the next is opened.
constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view bold = "\x1b[1m";
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view italic = "\x1b[3m";

std::string_view level_colour(log::Level level) {
  switch (level) {
    case log::Level::trace:
      return "\x1b[35m";
    case log::Level::debug:
      return "\x1b[34m";
    case log::Level::info:
      return "\x1b[32m";
    case log::Level::warn:
      return "\x1b[33m";
    case log::Level::error:
      return "\x1b[31m";
  }
  return "";
}

// Padded to five columns, so what follows the level starts at the same column on each line.
std::string_view level_label(log::Level level) {
  switch (level) {
    case log::Level::trace:
      return "TRACE";
    case log::Level::debug:
      return "DEBUG";
    case log::Level::info:
      return " INFO";
    case log::Level::warn:
      return " WARN";
    case log::Level::error:
      return "ERROR";
  }
  return "?????";
}

class Painter {
 public:
  // Keeps a reference to the string, which must outlive the painter.
  Painter(std::string& out, bool colour) : out_(out), colour_(colour) {}
  void put(std::string_view style, std::string_view text) {
    if (colour_) out_ += style;
    out_ += text;
    if (colour_) out_ += reset;
  }
  void put(std::string_view text) { out_ += text; }

 private:
  std::string& out_;
  bool colour_;
};

}  // namespace

std::string local_time_of_day(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounds down even for times before the epoch, so the remainder stays within 0 to 999. For
  // 14:03:27.045 it leaves 45, which the format pads to "045".
  const auto whole = floor<seconds>(time);
  const auto millis = duration_cast<milliseconds>(time - whole).count();
  const std::time_t t = system_clock::to_time_t(whole);
  // fmt's look-up is thread-safe on every system (localtime_r or localtime_s underneath).
  const std::tm tm = fmt::localtime(t);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

std::string format_line(const log::Record& record, LineStyle style, const SpanFilter& show_span) {
  const bool console = style != LineStyle::file;
  const bool colour = style == LineStyle::console;
  std::string out;
  out.reserve(96 + record.message.size());
  Painter p(out, colour);

  p.put(dim, local_time_of_day(record.time));
  p.put(" ");
  p.put(level_colour(record.level), level_label(record.level));
  p.put(" ");
  bool any_span = false;
  for (const log::SpanInfo& span : record.spans) {
    // Without a filter all spans are shown. A skipped span leaves no trace, and the blank after
    // the list appears only if something was printed.
    if (show_span && !show_span(span)) continue;
    p.put(bold, span.name);
    p.put(":");
    any_span = true;
  }
  if (any_span) p.put(" ");
  p.put(dim, record.target + ":");
  // Records bridged from libraries may come without a source location; show none rather
  // than an empty file at line 0.
  if (console && !record.file.empty()) {
    p.put(" ");
    p.put(dim, record.line > 0 ? fmt::format("{}:{}:", record.file, record.line)
                               : fmt::format("{}:", record.file));
  }

  // The body carries its own codes and so goes out through the unstyled put. With an empty message
  // and one field it is just "key=value", without a leading blank.
  std::string body = record.message;
  for (const log::Field& f : record.fields) {
    if (!body.empty()) body += ' ';
    if (colour) body += italic;
    body += f.key;
    if (colour) body += reset;
    if (colour) body += dim;
    body += '=';
    if (colour) body += reset;
    if (f.quoted) body += '"';
    body += f.value;
    if (f.quoted) body += '"';
  }
  if (!body.empty()) {
    p.put(" ");
    p.put(body);
  }
  out += '\n';
  return out;
}

}  // namespace quarvel::app
