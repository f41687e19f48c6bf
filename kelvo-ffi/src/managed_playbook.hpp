// The managed playbooks a match configuration declares, one object per declaration.
//
// Each kind's object is made by a function of its own (make_managed_<kind>_playbook). The kinds that are not
// part of this build are stand-ins (managed_playbook_not_built.cpp): they can be declared, and running one
// aborts with a clear text.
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

// The per-kind objects. The HTTP kind keeps its own copy of the mappings and builds its stub playbook from
// them each time it runs.
std::unique_ptr<ManagedPlaybook> make_managed_http_playbook(std::string identifier,
                                                            std::string dependency_identifier,
                                                            std::vector<config::MappingSpec> mappings);
std::unique_ptr<ManagedPlaybook> make_managed_mssql_playbook(std::string identifier,
                                                             std::string dependency_identifier);
std::unique_ptr<ManagedPlaybook> make_managed_localstack_playbook(std::string identifier,
                                                                  std::string dependency_identifier);
std::unique_ptr<ManagedPlaybook> make_managed_postgres_playbook(std::string identifier,
                                                                std::string dependency_identifier);

// A declared playbook of a kind that is not in this build: runs abort with a text naming the kind.
std::unique_ptr<ManagedPlaybook> make_not_built_playbook(std::string identifier, std::string_view kind);

}  // namespace kelvo::ffi
