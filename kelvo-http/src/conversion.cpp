// The host's stub mappings (MappingSpec) turned into stubs of an HTTP playbook.
#include <fmt/format.h>

#include "kelvo/http/conversion.hpp"
#include "kelvo/http/http_dependency.hpp"
#include "kelvo/http/managed_playbook.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::http {
namespace {

// Optional members overwrite the defaults of StubResponse only where the spec sets them; an unset
// one keeps the value StubResponse starts with.
StubResponse to_response(const config::ResponseSpec& spec) {
  StubResponse r;
  r.status = spec.status;
  if (spec.json_body) r.json_body = *spec.json_body;
  if (spec.headers) r.headers = ResponseHeaders(spec.headers->begin(), spec.headers->end());
  if (spec.fixed_delay_ms) r.fixed_delay_milliseconds = *spec.fixed_delay_ms;
  if (spec.delay_distribution && spec.delay_distribution->type == "uniform") {
    r.delay_distribution =
        DelayDistribution{"uniform", spec.delay_distribution->lower, spec.delay_distribution->upper};
  }
  return r;
}

}  // namespace

// Upper-cases ASCII letters by hand, so the result does not depend on the locale, and returns that
// form: "get" gives "GET", while "patch" fails with "unsupported HTTP method: PATCH". Stub
// matchers and verification criteria both take their method from here and so hold it in the same
// spelling.
Result<std::string> supported_method(const std::string& method) {
  std::string up = method;
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (up == "GET" || up == "POST" || up == "PUT" || up == "DELETE") return up;
  return make_error("unsupported HTTP method: " + up);
}

// Converts one mapping in three steps: collect the responses, build the matcher, then join both to
// the playbook. The result holds either a playbook with the stub already in it or a PendingStub
// the caller still has to register. The playbook is taken by value, so on an error it is gone
// along with the failed conversion.
Result<ConvertedMapping> convert_mapping_spec(HttpPlaybook playbook, const config::MappingSpec& m) {
  std::vector<config::ResponseSpec> specs;
  // The first source that is set wins: the list, then the single response, then the status and
  // json_body shorthand. A mapping with both responses and response uses only the list.
  if (m.responses) {
    // Refusing an empty list here guarantees at least one response, which responses.front() below
    // relies on.
    if (m.responses->empty()) return make_error("responses must not be empty when provided");
    specs = *m.responses;
  } else if (m.response) {
    specs.push_back(*m.response);
  } else if (m.status || m.json_body) {
    config::ResponseSpec one;
    // A shorthand mapping that gives only json_body answers with status 200.
    one.status = m.status.value_or(200);
    one.json_body = m.json_body;
    specs.push_back(std::move(one));
  } else {
    return make_error("mapping requires response, responses, or status");
  }
  std::vector<StubResponse> responses;
  responses.reserve(specs.size());
  for (const auto& s : specs) responses.push_back(to_response(s));

  auto method = supported_method(m.method);
  if (!method) return make_error(method.error());
  RequestMatcher matcher(std::move(*method), m.url_path);
  matcher.priority = m.priority;
  matcher.scenario_name = m.scenario_name;
  matcher.required_scenario_state = m.when_state_is;
  matcher.new_scenario_state = m.will_set_state_to;

  if (m.headers) {
    HeaderPatterns headers;
    for (const auto& [name, p] : *m.headers) {
      // The two flags are equal when both patterns are set or when neither is, so this single
      // comparison rejects both cases and the else branch below may dereference matches.
      if (p.equal_to.has_value() == p.matches.has_value()) {
        return make_error("header pattern requires exactly one of equal_to or matches");
      }
      if (p.equal_to) {
        headers[name] = EqualTo{*p.equal_to};
      } else {
        headers[name] = Matches{*p.matches};
      }
    }
    matcher.headers = std::move(headers);
  }
  if (m.body_patterns) {
    std::vector<BodyPattern> patterns;
    for (const auto& p : *m.body_patterns) {
      if (p.equal_to_json.has_value() == p.contains.has_value()) {
        return make_error("body pattern requires exactly one of equal_to_json or contains");
      }
      if (p.equal_to_json) {
        // The spec holds the expected JSON as text. Parsing it now turns malformed text into an
        // error of the conversion, before a matcher is built from it.
        auto value = parse_json_value(*p.equal_to_json);
        if (!value) return make_error("body pattern equal_to_json is not valid JSON: " + value.error());
        patterns.push_back(EqualToJson{std::move(*value)});
      } else {
        patterns.push_back(Contains{*p.contains});
      }
    }
    matcher.body_patterns = std::move(patterns);
  }

  // Several responses without an expectation become a sequence and yield a finished playbook. An
  // expectation can only be attached to a PendingStub, so a mapping with expect takes the path
  // below even when it has several responses.
  if (responses.size() > 1 && !m.expect) {
    return ConvertedMapping(
        StubBuilder(std::move(playbook), std::move(matcher)).will_return_in_sequence(std::move(responses)));
  }
  auto first = std::move(responses.front());
  PendingStub pending = StubBuilder(std::move(playbook), std::move(matcher)).will_return(std::move(first));
  // The first response went in through will_return, so the loop starts at 1. With three responses,
  // indexes 1 and 2 are appended and the moved-from front element is not read again.
  for (std::size_t i = 1; i < responses.size(); ++i) pending.responses.push_back(std::move(responses[i]));
  if (m.expect) {
    pending.expectation = std::visit(
        [](const auto& k) -> ExpectationKind {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, config::ExpectSpec::Exactly>) {
            return ExpectationKind::exactly(k.count);
          } else if constexpr (std::is_same_v<K, config::ExpectSpec::AtLeast>) {
            return ExpectationKind::at_least(k.count);
          } else {
            // This branch takes every alternative other than Exactly and AtLeast, so a new kind of
            // expectation needs its own branch above or it will count as never.
            return ExpectationKind::never();
          }
        },
        m.expect->value);
  }
  return ConvertedMapping(std::move(pending));
}

// Threads a single playbook through all mappings: each conversion consumes it and hands it back
// with one more stub, so stubs are added in the order of the list. The first mapping that fails
// ends the build, and the stubs collected so far are dropped with the playbook.
Result<HttpPlaybook> build_http_playbook(HttpPlaybook playbook,
                                         const std::vector<config::MappingSpec>& mappings) {
  if (mappings.empty()) return make_error("mappings must not be empty");
  for (const auto& m : mappings) {
    auto converted = convert_mapping_spec(std::move(playbook), m);
    if (!converted) return make_error(converted.error());
    // A playbook in the result already contains its stub. A PendingStub does not, and has to go
    // through register_stub, which returns the playbook for the next round.
    if (auto* pb = std::get_if<HttpPlaybook>(&*converted)) {
      playbook = std::move(*pb);
    } else {
      playbook = std::move(std::get<PendingStub>(*converted)).register_stub();
    }
  }
  return playbook;
}

bool is_http_dependency(const Dependency& dependency) {
  return dynamic_cast<const HttpDependency*>(&dependency) != nullptr;
}

// The unqualified ActivePlaybook is the one of this namespace, the qualified one the general type.
// The pointer form of the cast yields null for other kinds instead of throwing.
bool is_http_playbook(const ::kelvo::ActivePlaybook& playbook) {
  return dynamic_cast<const ActivePlaybook*>(&playbook) != nullptr;
}

namespace {
// Takes the playbook by value so that the coroutine frame owns it; the awaitable may be run long
// after prepare_open has returned.
awaitable<std::unique_ptr<::kelvo::ActivePlaybook>> apply_playbook(HttpPlaybook playbook) {
  co_return co_await HttpPlaybook::apply(std::move(playbook));
}
}  // namespace

// Mapping errors come back at once as a failed Result, while applying the playbook waits until the
// awaitable is run. The reference cast throws std::bad_cast for another kind of dependency, which
// is_http_dependency can rule out beforehand.
Result<awaitable<std::unique_ptr<::kelvo::ActivePlaybook>>> prepare_open(
    Dependency& dependency, const std::vector<config::MappingSpec>& mappings) {
  auto built =
      build_http_playbook(HttpPlaybook::for_dependency(dynamic_cast<HttpDependency&>(dependency)), mappings);
  if (!built) return make_error(built.error());
  return apply_playbook(std::move(*built));
}

Result<std::function<awaitable<void>(::kelvo::ActivePlaybook&)>> prepare_verify(
    const config::HttpVerifySpec& spec) {
  auto method = supported_method(spec.method);
  if (!method) return make_error(method.error());
  RequestCriteria criteria{std::move(*method), spec.url_path, std::nullopt};
  // An exact count takes precedence over a minimum: expected_count 3 with minimum_count 1 checks
  // for exactly 3. With neither set the check becomes at_least(0).
  const ExpectedCount expected = spec.expected_count
                                     ? ExpectedCount::exactly(*spec.expected_count)
                                     : ExpectedCount::at_least(spec.minimum_count.value_or(0));
  return std::function<awaitable<void>(::kelvo::ActivePlaybook&)>(
      [criteria = std::move(criteria), expected](::kelvo::ActivePlaybook& playbook) {
        return dynamic_cast<const ActivePlaybook&>(playbook).verify(criteria, expected);
      });
}

std::unique_ptr<ManagedPlaybook> make_managed_http_playbook(std::string identifier,
                                                            std::string dependency_identifier,
                                                            std::vector<config::MappingSpec> mappings) {
  // The closure owns the mappings and only reads them, so it can configure more than one playbook
  // with the same stubs. It returns a plain playbook with no room for an error, hence the Abort
  // for a bad mapping, raised when the closure runs and not when the managed playbook is made.
  auto configure = [mappings = std::move(mappings)](HttpPlaybook playbook) {
    auto built = build_http_playbook(std::move(playbook), mappings);
    if (!built) throw Abort("http playbook registration failed: " + built.error());
    return std::move(*built);
  };
  return std::make_unique<ManagedHttpPlaybook>(std::move(identifier), std::move(dependency_identifier),
                                               std::move(configure));
}

}  // namespace kelvo::http
