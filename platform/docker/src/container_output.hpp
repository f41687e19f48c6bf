// What the toolkit quotes of a container's output in its errors.
#pragma once

#include <cstddef>
#include <string>

namespace kelvo::docker::detail {

// The last `max_lines` lines of the text, trailing line ends dropped.
std::string tail_text(const std::string& text, std::size_t max_lines);

}  // namespace kelvo::docker::detail
