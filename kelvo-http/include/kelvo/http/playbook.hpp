// HTTP playbooks: stubs collected for one stub server, applied through its admin interface, verified against
// its request journal and removed again when the applied playbook is released.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/platform/awaitable.hpp"

#include "kelvo/core/playbook_base.hpp"
#include "kelvo/http/admin_client.hpp"
#include "kelvo/http/journal.hpp"
#include "kelvo/http/stub.hpp"

namespace kelvo::http {

class HttpDependency;

// What a stub matches and which scenario rules a single-response stub follows.
struct RequestMatcher {
  RequestMatcher(std::string method, std::string url_path)
      : method(std::move(method)), url_path(std::move(url_path)) {}

  std::string method;
  std::string url_path;
  std::optional<HeaderPatterns> headers;
  std::optional<std::vector<BodyPattern>> body_patterns;
  std::optional<std::uint32_t> priority;
  std::optional<std::string> scenario_name;
  std::optional<std::string> required_scenario_state;
  std::optional<std::string> new_scenario_state;
};

struct ExpectationKind {
  enum class Mode { Exactly, AtLeast, Never };
  Mode mode = Mode::Never;
  std::uint64_t count = 0;

  static ExpectationKind exactly(std::uint64_t n) { return {Mode::Exactly, n}; }
  static ExpectationKind at_least(std::uint64_t n) { return {Mode::AtLeast, n}; }
  static ExpectationKind never() { return {Mode::Never, 0}; }
  bool operator==(const ExpectationKind&) const = default;
};

// A call-count expectation of one stub, named by its method and URL path; checked when the applied playbook
// is released.
struct Expectation {
  ExpectationKind kind;
  std::string method;
  std::string url_path;
};

class ActivePlaybook;

struct HttpPlaybook {
  HttpPlaybook(std::string playbook_id, std::string admin_url, std::optional<std::string> admin_ca_pem)
      : playbook_id(std::move(playbook_id)),
        admin_url(std::move(admin_url)),
        admin_ca_pem(std::move(admin_ca_pem)) {}

  // A playbook for a started dependency: id "http-playbook:<dependency id>". Aborts with "HttpDependency must
  // be started before configuring a Playbook" when the dependency has no admin URL.
  static HttpPlaybook for_dependency(const HttpDependency& dependency);

  // Creates every mapping on the server, in order, and yields the applied playbook. Aborts on the first
  // failure, after deleting (best effort) the mappings this apply had already created.
  static awaitable<std::unique_ptr<ActivePlaybook>> apply(HttpPlaybook playbook);

  std::string playbook_id;
  std::string admin_url;  // "<base>/__admin"
  std::vector<StubMapping> mappings;
  std::vector<Expectation> expectations;
  std::optional<std::string> admin_ca_pem;
  std::string dependency;  // the stub dependency's id, named in the events
};

// The mappings of one stub: one for a single response; for several, a chain through the scenario
// "__seq_<method>_<path>" so that consecutive requests get the responses in order (the last one repeats).
// Aborts with "at least one response required" for none.
std::vector<StubMapping> build_sequence_mappings(RequestMatcher matcher, std::vector<StubResponse> responses);

// A stub whose first response is known; more responses and an expectation may be added before register_stub.
struct PendingStub {
  std::optional<ExpectationKind> expectation;
  HttpPlaybook playbook;
  RequestMatcher matcher;
  std::vector<StubResponse> responses;

  // Adds the stub's mappings and, when set, its expectation to the playbook and returns it.
  HttpPlaybook register_stub() &&;
};

class StubBuilder {
 public:
  StubBuilder(HttpPlaybook playbook, RequestMatcher matcher)
      : playbook_(std::move(playbook)), matcher_(std::move(matcher)) {}

  PendingStub will_return(StubResponse response) &&;
  // Adds one mapping per response (a sequence for several) and no expectation. Aborts with
  // "will_return_in_sequence requires at least one response" for an empty list.
  HttpPlaybook will_return_in_sequence(std::vector<StubResponse> responses) &&;

 private:
  HttpPlaybook playbook_;
  RequestMatcher matcher_;
};

// One mapping created on the server.
struct AppliedMapping {
  std::string id;
  std::string method;
  std::string url_path;
};

// What a verification matches: absent fields match anything.
struct RequestCriteria {
  std::optional<std::string> method;
  std::optional<std::string> url_path;
  std::optional<HeaderPatterns> headers;  // refused when present and not empty
};
// "GET /orders", "ANY *", "GET /orders [headers: Accept, X-Id]"
std::string criteria_display(const RequestCriteria& criteria);

struct ExpectedCount {
  enum class Mode { Exactly, AtLeast };
  Mode mode = Mode::Exactly;
  std::uint64_t n = 0;
  static ExpectedCount exactly(std::uint64_t n) { return {Mode::Exactly, n}; }
  static ExpectedCount at_least(std::uint64_t n) { return {Mode::AtLeast, n}; }
};

// "  1. GET /a  body=...", one line per request; "  (no requests were received)" for none.
std::string format_request_list(const std::vector<RecordedRequest>& requests);

// What a release hands to its clean-up thread.
struct CleanupJob {
  std::string admin_url;
  std::optional<std::string> admin_ca_pem;
  std::vector<std::string> mapping_ids;
  std::vector<Expectation> expectations;
  bool already_unwinding = false;
  std::string dependency;  // the stub dependency's id, named in the events
};
// The clean-up thread's body: its own single-threaded runtime running cleanup_active_playbook. Returns the
// expectation report, if any; throws when the clean-up aborts.
std::optional<std::string> run_cleanup_thread(CleanupJob job);
awaitable<std::optional<std::string>> cleanup_active_playbook(CleanupJob job);

// An applied HTTP playbook: it owns the mappings it created on the server. Its clean-up (release, or the
// destructor without one) checks the expectations, deletes the journal entries its mappings served and its
// mappings, on a thread of its own; release() throws the expectation report when one failed (unless the
// thread is already unwinding).
class ActivePlaybook final : public PlaybookBase {
 public:
  // `dependency`: the id of the stub dependency the mappings live on, named in the events.
  ActivePlaybook(std::string playbook_id, std::string admin_url, std::vector<AppliedMapping> mappings,
                 std::vector<Expectation> expectations, std::optional<std::string> admin_ca_pem,
                 std::string dependency = {});
  // Without release(): the same clean-up, its failures logged instead of raised.
  ~ActivePlaybook() override;

  std::string_view id() const override { return playbook_id_; }

  // Counts the requests that this playbook's own mappings served and match the criteria; aborts with a report
  // when the count does not meet the expectation.
  awaitable<void> verify(RequestCriteria criteria, ExpectedCount expected) const;

  const std::string& admin_url() const noexcept { return admin_url_; }
  const std::optional<std::string>& admin_ca_pem() const noexcept { return admin_ca_pem_; }
  const std::vector<AppliedMapping>& mappings() const noexcept { return mappings_; }
  const std::vector<Expectation>& expectations() const noexcept { return expectations_; }

 private:
  Result<void> cleanup(bool unwinding) override;
  // The clean-up thread's outcome: no report, a report, or the clean-up's abort.
  struct Outcome;
  std::optional<Outcome> run_release(bool already_unwinding);

  std::string playbook_id_;
  std::string admin_url_;
  std::vector<AppliedMapping> mappings_;
  std::vector<Expectation> expectations_;
  std::optional<std::string> admin_ca_pem_;
};

}  // namespace kelvo::http
