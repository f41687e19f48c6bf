// What the platform files of the process identity give (identity_linux.cpp, identity_other.cpp), and what
// the POSIX half gives them.
#pragma once

#include <string>

namespace kelvo::process {

// The machine's id: never empty.
std::string platform_machine_id();

// "hostid-<hex>" of gethostid(): the machine's id where nothing better can be read.
std::string host_id_text();

}  // namespace kelvo::process
