#pragma once

// Starting helper programs for the POSIX services: argv[0] is looked up on PATH and the
// arguments are passed as they are, never through a shell.

#include <chrono>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace quarvel::platform::posix {

// Starts the program and returns at once; the child is reaped in the background so it never
// lingers as a zombie. Standard input and output go to /dev/null.
std::error_code spawn_detached(const std::vector<std::string>& argv);

// Starts the program and waits for its exit status, at most `timeout`; a child still running
// then is killed and the wait reports a time-out.
std::expected<int, std::error_code> run_to_exit(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds timeout);

}  // namespace quarvel::platform::posix
