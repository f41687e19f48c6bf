// The host's stub mappings (MappingSpec) turned into a stub playbook, for the playbook export and for the
// managed HTTP playbooks of a match configuration.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kelvo/config/records.hpp"
#include "kelvo/core/contracts.hpp"
#include "kelvo/http/playbook.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::http {

// Adds the stubs of `mappings`, in order, to the playbook; the first mapping that cannot be converted is the
// error (and the playbook is gone). An empty list is "mappings must not be empty".
Result<HttpPlaybook> build_http_playbook(HttpPlaybook playbook,
                                               const std::vector<config::MappingSpec>& mappings);

// One mapping: the playbook with its stub added, or a stub still to be registered.
using ConvertedMapping = std::variant<HttpPlaybook, PendingStub>;
Result<ConvertedMapping> convert_mapping_spec(HttpPlaybook playbook,
                                              const config::MappingSpec& mapping);

// The method upper-cased (ASCII letters only) when it is GET, POST, PUT or DELETE; else the error
// "unsupported HTTP method: <upper-cased method>".
Result<std::string> supported_method(const std::string& method);

// The managed playbook of a configuration's stub mappings: each run converts them afresh.
std::unique_ptr<ManagedPlaybook> make_managed_http_playbook(std::string identifier,
                                                            std::string dependency_identifier,
                                                            std::vector<config::MappingSpec> mappings);

}  // namespace kelvo::http
