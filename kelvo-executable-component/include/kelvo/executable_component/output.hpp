// Forwarding of a component's own output: one event per line, its level taken from a marker in the line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelvo/core/readiness.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/process.hpp"

namespace kelvo::components {

// " ERROR ", " WARN ", " DEBUG ", " TRACE " tested in that order anywhere in the line; debug otherwise.
events::Level classify_line(std::string_view line) noexcept;

// Emits one event whose message is the line, at the line's level, under `target` (also its module path),
// with the field `component`.
void emit_output_line(std::string_view target, const std::string& name, const std::string& line);

// Emits one event for a line of a child process's output.
void forward_child_output_line(const std::string& name, const std::string& line);

// Reads one pipe of a child to its end, line by line, forwarding each line; closes the pipe at the end.
void pump_child_output(std::string name, process::Pipe pipe);

// Runs the readiness checks one after another, each with its full timeout; the first failure aborts with
// "<name>: readiness check failed for target <target>: <error>". `passed` is called after each check that
// passes, `all_passed` after the last one (not at all without checks).
awaitable<void> run_readiness_checks(const std::string& name, const std::vector<ReadinessCheck>& checks,
                                     void (*passed)(const std::string& name, const std::string& target),
                                     void (*all_passed)(const std::string& name));

}  // namespace kelvo::components
