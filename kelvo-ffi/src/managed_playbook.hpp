// The managed playbooks a match configuration declares, one object per declaration, made by the kind table's
// maker of the declaration's kind. A kind without one can be declared, and running it aborts with a clear
// text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/config/records.hpp"
#include "kelvo/core/contracts.hpp"

namespace kelvo::ffi {

// The object of one declaration, whatever its kind. Cannot fail: nothing is checked until the playbook runs.
std::unique_ptr<ManagedPlaybook> make_managed_playbook(const config::ManagedPlaybookConfig& config);

// A declared playbook of a kind that is not in this build: runs abort with a text naming the kind.
std::unique_ptr<ManagedPlaybook> make_not_built_playbook(std::string identifier, std::string_view kind);

}  // namespace kelvo::ffi
