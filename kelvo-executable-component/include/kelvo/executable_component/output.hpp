// Forwarding of a component's own output: one event per line, its level taken from a marker in the line.
#pragma once

#include <string>
#include <string_view>

#include "kelvo/platform/events.hpp"
#include "kelvo/platform/process.hpp"

namespace kelvo::components {

// " ERROR ", " WARN ", " DEBUG ", " TRACE " tested in that order anywhere in the line; debug otherwise.
events::Level classify_line(std::string_view line) noexcept;

// Emits one event for a line of a child process's output.
void forward_child_output_line(const std::string& name, const std::string& line);

// Reads one pipe of a child to its end, line by line, forwarding each line; closes the pipe at the end.
void pump_child_output(std::string name, process::Pipe pipe);

}  // namespace kelvo::components
