#pragma once

// The line layout of the two outputs:
//   14:03:27.045  INFO outer:inner: quarvel_lib: app/lib.cpp:42: message key=value key="text"
// The time of day is local. The console form shows the source file and line, coloured when the
// console is a terminal that wants colour; the file form has neither.

#include <chrono>
#include <functional>
#include <string>

#include "log/log.h"

namespace quarvel::app {

enum class LineStyle { console, console_plain, file };

// Decides which of a record's enclosing spans the output shows.
using SpanFilter = std::function<bool(const log::SpanInfo&)>;

// The whole line, ending with a line feed.
std::string format_line(const log::Record& record, LineStyle style,
                        const SpanFilter& show_span = {});

// "HH:MM:SS.mmm" in local time.
std::string local_time_of_day(std::chrono::system_clock::time_point time);

}  // namespace quarvel::app
