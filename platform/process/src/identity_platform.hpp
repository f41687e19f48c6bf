// What the platform files of the process identity give (identity_linux.cpp, identity_other.cpp).
#pragma once

#include <string>

namespace kelvo::process {

// The machine's id: never empty.
std::string platform_machine_id();

}  // namespace kelvo::process
