// The host's stub mappings (MappingSpec) turned into a stub playbook, for the playbook exports and for the
// managed HTTP playbooks of a match configuration; the exports' open and verify of such playbooks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kelvo/config/records.hpp"
#include "kelvo/core/contracts.hpp"
#include "kelvo/http/playbook.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::http {

// Adds the stubs of `mappings`, in order, to the playbook; the first mapping that cannot be converted is the
// error (and the playbook is gone). An empty list is "mappings must not be empty".
Result<HttpPlaybook> build_http_playbook(HttpPlaybook playbook,
                                         const std::vector<config::MappingSpec>& mappings);

// One mapping: the playbook with its stub added, or a stub still to be registered.
using ConvertedMapping = std::variant<HttpPlaybook, PendingStub>;
Result<ConvertedMapping> convert_mapping_spec(HttpPlaybook playbook, const config::MappingSpec& mapping);

// The method upper-cased (ASCII letters only) when it is GET, POST, PUT or DELETE; else the error
// "unsupported HTTP method: <upper-cased method>".
Result<std::string> supported_method(const std::string& method);

// The HTTP playbook exports' work on this kind (the kind table's HttpPlaybooks).
bool is_http_dependency(const Dependency& dependency);
bool is_http_playbook(const ::kelvo::ActivePlaybook& playbook);
// The playbook of `mappings` for an HttpDependency, named after it, and its apply (not started yet); the
// conversion's error text. Aborts when the dependency is not started.
Result<awaitable<std::unique_ptr<::kelvo::ActivePlaybook>>> prepare_open(
    Dependency& dependency, const std::vector<config::MappingSpec>& mappings);
// The verification of `spec` (one of its counts set) for an applied HTTP playbook: the requests its own stubs
// served for the upper-cased method and the URL path, against the count; the method's refusal text.
Result<std::function<awaitable<void>(::kelvo::ActivePlaybook&)>> prepare_verify(
    const config::HttpVerifySpec& spec);

// The managed playbook of a configuration's stub mappings: each run converts them afresh.
std::unique_ptr<ManagedPlaybook> make_managed_http_playbook(std::string identifier,
                                                            std::string dependency_identifier,
                                                            std::vector<config::MappingSpec> mappings);

}  // namespace kelvo::http
