// What the platform files of the process identity give (identity_linux.cpp, identity_other.cpp), and what
// the POSIX half gives them.
#pragma once

#include <cstdint>
#include <string>

namespace kelvo::process {

// The machine's id: never empty.
std::string platform_machine_id();

// Whether the process of that id has ended and only waits for its parent to reap it (a zombie): it holds
// its pid but runs no more. False where the platform does not tell.
bool process_has_ended(std::int64_t pid);

// "hostid-<hex>" of gethostid(): the machine's id where nothing better can be read.
std::string host_id_text();

}  // namespace kelvo::process
