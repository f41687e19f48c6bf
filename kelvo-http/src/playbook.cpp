// HTTP playbooks: the stub builder, applying a playbook to the stub server and releasing what it created.
#include "kelvo/http/playbook.hpp"

#include <exception>
#include <unordered_set>

#include <fmt/format.h>

#include "kelvo/http/http_dependency.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/percent.hpp"
#include "kelvo/platform/runtime.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_http::playbook";
}

namespace kelvo::http {
namespace {

namespace asio = boost::asio;
namespace ev = kelvo::events;

// The clean-up events carry fixed source locations, so that hosts can tell them apart by file and line.
constexpr const char* kCleanupEventFile = "kelvo-http/src/playbook.cpp";
constexpr std::string_view kDropPhase = "active_playbook_drop";

void emit_at(std::uint32_t line, ev::Level level, std::initializer_list<ev::Field> fields) {
  if (!ev::enabled(level)) return;
  const ev::Metadata metadata{kelvo_module_path, kelvo_module_path, kCleanupEventFile, line, level};
  ev::emit(metadata, fields);
}

std::string expectation_line(const Expectation& e) {
  switch (e.kind.mode) {
    case ExpectationKind::Mode::Exactly:
      return fmt::format("  - {} {} called exactly {} time(s)", e.method, e.url_path, e.kind.count);
    case ExpectationKind::Mode::AtLeast:
      return fmt::format("  - {} {} called at least {} time(s)", e.method, e.url_path, e.kind.count);
    case ExpectationKind::Mode::Never:
      break;
  }
  return fmt::format("  - {} {} never called", e.method, e.url_path);
}

std::optional<std::string> failure_line(const Expectation& e, std::uint64_t c) {
  switch (e.kind.mode) {
    case ExpectationKind::Mode::Exactly:
      if (c == e.kind.count) return std::nullopt;
      return fmt::format("  - expected {} {} to be called exactly {} time(s), but saw {}", e.method,
                         e.url_path, e.kind.count, c);
    case ExpectationKind::Mode::AtLeast:
      if (c >= e.kind.count) return std::nullopt;
      return fmt::format("  - expected {} {} to be called at least {} time(s), but saw {}", e.method,
                         e.url_path, e.kind.count, c);
    case ExpectationKind::Mode::Never:
      break;
  }
  if (c == 0) return std::nullopt;
  return fmt::format("  - expected {} {} to never be called, but saw {} call(s)", e.method, e.url_path, c);
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// A clean-up that ended early because the server stopped answering; its text names what is left.
struct CleanupIncomplete : Abort {
  using Abort::Abort;
};

// " (ids a, b, …)" naming at most the first five of `ids`, so that a large playbook gives a short text.
std::string id_list(const std::vector<std::string_view>& ids) {
  constexpr std::size_t shown = 5;
  if (ids.empty()) return {};
  std::string out = " (ids ";
  for (std::size_t i = 0; i < ids.size() && i < shown; ++i) {
    if (i) out += ", ";
    out += ids[i];
  }
  if (ids.size() > shown) out += fmt::format(" and {} more", ids.size() - shown);
  out += ')';
  return out;
}

// The expectation report over the entries that the job's own mappings served, or none when all hold.
std::optional<std::string> expectation_report(const CleanupJob& job, const std::vector<ServeEvent>& journal) {
  std::unordered_set<std::string_view> own(job.mapping_ids.begin(), job.mapping_ids.end());
  std::vector<const ServeEvent*> kept;
  for (const auto& e : journal) {
    if (e.stub_mapping_id && own.contains(*e.stub_mapping_id)) kept.push_back(&e);
  }
  std::vector<std::string> failures;
  std::vector<std::string> all;
  for (const auto& x : job.expectations) {
    std::uint64_t c = 0;
    for (const ServeEvent* e : kept) {
      if (method_matches(e->method, x.method) && url_path_of(e->url) == x.url_path) ++c;
    }
    if (auto f = failure_line(x, c)) failures.push_back(std::move(*f));
    all.push_back(expectation_line(x));
  }
  if (failures.empty()) return std::nullopt;
  return fmt::format("\n\nPlaybook expectation(s) failed:\n{}\n\nExpectations were:\n{}\n", join(failures),
                     join(all));
}

// The journal for the deletion pass: read as a whole like fetch_serve_events, but every failure only ends the
// pass (logged), and an unreadable body counts as an empty journal.
awaitable<std::vector<ServeEvent>> journal_for_deletion(const AdminClient& client,
                                                        const std::string& admin_url) {
  std::uint64_t limit = 1000;
  for (int attempt = 0;; ++attempt) {
    auto resp = co_await client.get(fmt::format("{}/requests?limit={}", admin_url, limit));
    if (!resp) {
      emit_at(557, ev::Level::Warn,
              {ev::field("error", ev::display(resp.error())), ev::field("phase", kDropPhase),
               ev::message("fetch events failed; skipping journal cleanup")});
      co_return std::vector<ServeEvent>{};
    }
    if (!resp->success()) {
      emit_at(549, ev::Level::Warn,
              {ev::field("status", ev::display(status_text(resp->status))), ev::field("phase", kDropPhase),
               ev::message("fetch events rejected; skipping journal cleanup")});
      co_return std::vector<ServeEvent>{};
    }
    auto parsed =
        read_serve_events_response(resp->body_error ? std::string_view{} : std::string_view(resp->body));
    if (!parsed) co_return std::vector<ServeEvent>{};
    const std::uint64_t listed = parsed->requests.size();
    if (!parsed->total || *parsed->total <= listed || listed < limit || attempt == 4) {
      co_return std::move(parsed->requests);
    }
    limit = *parsed->total + 100;
  }
}

}  // namespace

// --- stub builder ------------------------------------------------------------------------------------------

std::vector<StubMapping> build_sequence_mappings(RequestMatcher matcher,
                                                 std::vector<StubResponse> responses) {
  const std::size_t n = responses.size();
  if (n == 0) throw Abort("at least one response required");
  std::vector<StubMapping> out;
  out.reserve(n);
  if (n == 1) {
    StubMapping m;
    m.request = StubRequest{std::move(matcher.method), std::move(matcher.url_path),
                            std::move(matcher.headers), std::move(matcher.body_patterns)};
    m.response = std::move(responses.front());
    m.priority = matcher.priority;
    m.required_scenario_state = std::move(matcher.required_scenario_state);
    if (!m.required_scenario_state && matcher.scenario_name) m.required_scenario_state = "Started";
    m.scenario_name = std::move(matcher.scenario_name);
    m.new_scenario_state = std::move(matcher.new_scenario_state);
    out.push_back(std::move(m));
    return out;
  }
  const std::string scenario = "__seq_" + matcher.method + "_" + matcher.url_path;
  for (std::size_t k = 0; k < n; ++k) {
    StubMapping m;
    m.request = StubRequest{matcher.method, matcher.url_path, matcher.headers, matcher.body_patterns};
    m.response = std::move(responses[k]);
    m.priority = matcher.priority;
    m.scenario_name = scenario;
    m.required_scenario_state = k == 0 ? std::string("Started") : fmt::format("step-{}", k);
    if (k + 1 < n) m.new_scenario_state = fmt::format("step-{}", k + 1);
    out.push_back(std::move(m));
  }
  return out;
}

PendingStub StubBuilder::will_return(StubResponse response) && {
  std::vector<StubResponse> responses;
  responses.push_back(std::move(response));
  return PendingStub{std::nullopt, std::move(playbook_), std::move(matcher_), std::move(responses)};
}

HttpPlaybook StubBuilder::will_return_in_sequence(std::vector<StubResponse> responses) && {
  if (responses.empty()) throw Abort("will_return_in_sequence requires at least one response");
  auto mappings = build_sequence_mappings(std::move(matcher_), std::move(responses));
  for (auto& m : mappings) playbook_.mappings.push_back(std::move(m));
  return std::move(playbook_);
}

HttpPlaybook PendingStub::register_stub() && {
  std::string method = matcher.method;
  std::string url_path = matcher.url_path;
  auto mappings = build_sequence_mappings(std::move(matcher), std::move(responses));
  for (auto& m : mappings) playbook.mappings.push_back(std::move(m));
  if (expectation)
    playbook.expectations.push_back(Expectation{*expectation, std::move(method), std::move(url_path)});
  return std::move(playbook);
}

// --- apply -------------------------------------------------------------------------------------------------

HttpPlaybook HttpPlaybook::for_dependency(const HttpDependency& dependency) {
  auto admin_url = dependency.admin_url();
  if (!admin_url) {
    std::string text = "HttpDependency must be started before configuring a Playbook";
    // Down because its restart failed: say so.
    if (const auto& why = dependency.restart_failure())
      text += fmt::format(" (its restart failed: {})", *why);
    throw Abort(text);
  }
  HttpPlaybook playbook(fmt::format("http-playbook:{}", dependency.id()), std::move(*admin_url),
                        dependency.admin_ca_pem());
  playbook.dependency = std::string(dependency.id());
  return playbook;
}

awaitable<std::unique_ptr<ActivePlaybook>> HttpPlaybook::apply(HttpPlaybook playbook) {
  // The apply's requests all on one thread, not hopping between the runtime's workers at every completion.
  if (!rt::runs_on_one_thread(co_await asio::this_coro::executor))
    co_return co_await rt::run_on_one_thread(apply(std::move(playbook)));
  // One deadline for the whole apply, its rollback included.
  const AdminClient client =
      build_admin_client(playbook.admin_url, playbook.admin_ca_pem).for_operation(default_admin_timeout);
  const std::string create_url = playbook.admin_url + "/mappings";
  std::vector<AppliedMapping> applied;
  applied.reserve(playbook.mappings.size());

  std::string failure;
  for (std::size_t i = 0; i < playbook.mappings.size() && failure.empty(); ++i) {
    const StubMapping& mapping = playbook.mappings[i];
    std::string body = write_stub_mapping(mapping);
    auto resp = co_await client.post_json(create_url, std::move(body));
    if (!resp) {
      failure = fmt::format("failed to send mapping {}: {}", i, resp.error());
    } else if (!resp->success()) {
      failure = fmt::format("mapping {} rejected by server (HTTP {}): {}", i, status_text(resp->status),
                            resp->body);
    } else if (resp->body_error) {
      failure = fmt::format("read mapping {} response: {}", i, *resp->body_error);
    } else if (auto created = read_mapping_created(resp->body); !created) {
      failure = fmt::format("parse mapping {} response: {}\nbody: {}", i, created.error(), resp->body);
    } else {
      applied.push_back(
          AppliedMapping{std::move(created->id), mapping.request.method, mapping.request.url_path});
    }
  }
  if (!failure.empty()) {
    // Nothing will own the mappings created so far; take them off the server again before giving up. Once
    // the server has stopped answering, the rest would only wait in turn: they are named instead.
    std::size_t removed = 0;
    std::string unanswered;
    for (const auto& m : applied) {
      if (client.timed_out()) break;
      auto resp =
          co_await client.del(fmt::format("{}/mappings/{}", playbook.admin_url, percent_encode(m.id)));
      if (!resp) {
        KELVO_WARN(ev::field("mapping_id", m.id), ev::field("error", ev::display(resp.error())),
                   ev::field("dependency", playbook.dependency),
                   ev::message("mapping delete after failed apply failed"));
        if (client.timed_out()) unanswered = resp.error();
      } else if (!resp->success()) {
        KELVO_WARN(ev::field("mapping_id", m.id), ev::field("status", ev::display(status_text(resp->status))),
                   ev::field("dependency", playbook.dependency),
                   ev::message("mapping delete after failed apply rejected"));
      }
      if (!client.timed_out()) ++removed;
    }
    if (removed < applied.size() && client.timed_out()) {
      failure += fmt::format(
          "\n{} of the {} mapping(s) created before the failure could not be removed, the "
          "server did not answer{}{}",
          applied.size() - removed, applied.size(), unanswered.empty() ? "" : ": ", unanswered);
      std::vector<std::string_view> left;
      for (std::size_t i = removed; i < applied.size(); ++i) left.push_back(applied[i].id);
      failure += id_list(left);
    }
    throw Abort(failure);
  }

  KELVO_DEBUG(ev::field("playbook_id", ev::display(playbook.playbook_id)),
              ev::field("mapping_count", std::uint64_t{playbook.mappings.size()}),
              ev::field("expectation_count", std::uint64_t{playbook.expectations.size()}),
              ev::field("dependency", playbook.dependency), ev::message("playbook applied"));
  co_return std::make_unique<ActivePlaybook>(
      std::move(playbook.playbook_id), std::move(playbook.admin_url), std::move(applied),
      std::move(playbook.expectations), std::move(playbook.admin_ca_pem), std::move(playbook.dependency));
}

// --- clean-up ----------------------------------------------------------------------------------------------

awaitable<std::optional<std::string>> cleanup_active_playbook(CleanupJob job) {
  // One deadline for the whole clean-up; once the server has stopped answering nothing more is sent.
  const AdminClient client =
      build_admin_client(job.admin_url, job.admin_ca_pem).for_operation(default_admin_timeout);

  std::optional<std::string> report;
  if (!job.already_unwinding && !job.expectations.empty()) {
    std::optional<std::vector<ServeEvent>> journal;
    try {
      journal = co_await fetch_serve_events(client, job.admin_url);
    } catch (const Abort&) {
      if (!client.timed_out()) throw;  // a server that stopped answering is reported below, with what is left
    }
    if (journal) report = expectation_report(job, *journal);
  }

  const std::unordered_set<std::string_view> own(job.mapping_ids.begin(), job.mapping_ids.end());
  const auto journal = co_await journal_for_deletion(client, job.admin_url);
  for (const auto& entry : journal) {
    if (!entry.stub_mapping_id || !own.contains(*entry.stub_mapping_id)) continue;
    if (client.timed_out()) break;
    auto resp = co_await client.del(fmt::format("{}/requests/{}", job.admin_url, percent_encode(entry.id)));
    if (!resp) {
      emit_at(587, ev::Level::Warn,
              {ev::field("dependency", job.dependency), ev::field("journal_entry_id", entry.id),
               ev::field("error", ev::display(resp.error())), ev::message("journal delete request failed")});
    } else if (resp->success()) {
      emit_at(576, ev::Level::Debug,
              {ev::field("dependency", job.dependency), ev::field("journal_entry_id", entry.id),
               ev::field("phase", kDropPhase), ev::message("journal entry deleted")});
    } else {
      emit_at(582, ev::Level::Warn,
              {ev::field("dependency", job.dependency), ev::field("journal_entry_id", entry.id),
               ev::field("status", ev::display(status_text(resp->status))),
               ev::message("journal delete rejected")});
    }
  }

  std::size_t handled = 0;
  for (const auto& id : job.mapping_ids) {
    if (client.timed_out()) break;
    auto resp = co_await client.del(fmt::format("{}/mappings/{}", job.admin_url, percent_encode(id)));
    if (!client.timed_out()) ++handled;
    if (!resp) {
      emit_at(459, ev::Level::Warn,
              {ev::field("dependency", job.dependency), ev::field("mapping_id", id),
               ev::field("error", ev::display(resp.error())), ev::message("mapping delete request failed")});
    } else if (resp->success()) {
      emit_at(447, ev::Level::Debug,
              {ev::field("dependency", job.dependency), ev::field("mapping_id", id),
               ev::field("phase", kDropPhase), ev::message("mapping deleted")});
    } else {
      emit_at(453, ev::Level::Warn,
              {ev::field("dependency", job.dependency), ev::field("mapping_id", id),
               ev::field("status", ev::display(status_text(resp->status))),
               ev::message("mapping delete rejected")});
    }
  }
  if (client.timed_out()) {
    std::vector<std::string_view> left(job.mapping_ids.begin() + static_cast<std::ptrdiff_t>(handled),
                                       job.mapping_ids.end());
    std::string text = fmt::format(
        "the stub server did not answer within {}: {} of the playbook's {} mapping(s) could not be removed{}",
        events::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(default_admin_timeout)),
        left.size(), job.mapping_ids.size(), id_list(left));
    if (report) text += *report;
    throw CleanupIncomplete(text);
  }
  co_return report;
}

std::optional<std::string> run_cleanup_thread(CleanupJob job) {
  const std::string dependency = job.dependency;
  try {
    return rt::run_to_completion(cleanup_active_playbook(std::move(job)));
  } catch (const rt::ContextUnavailable& e) {
    emit_at(424, ev::Level::Warn,
            {ev::field("error", ev::display(e.what())), ev::field("phase", kDropPhase),
             ev::field("dependency", dependency),
             ev::message("failed to build the clean-up runtime; nothing cleaned up")});
    return std::nullopt;
  }
}

struct ActivePlaybook::Outcome {
  std::optional<std::string> report;
  std::exception_ptr failure;
};

ActivePlaybook::ActivePlaybook(std::string playbook_id, std::string admin_url,
                               std::vector<AppliedMapping> mappings, std::vector<Expectation> expectations,
                               std::optional<std::string> admin_ca_pem, std::string dependency)
    : PlaybookBase(kelvo_module_path, std::move(dependency)),
      playbook_id_(std::move(playbook_id)),
      admin_url_(std::move(admin_url)),
      mappings_(std::move(mappings)),
      expectations_(std::move(expectations)),
      admin_ca_pem_(std::move(admin_ca_pem)) {}

std::optional<ActivePlaybook::Outcome> ActivePlaybook::run_release(bool already_unwinding) {
  auto mappings = std::move(mappings_);
  auto expectations = std::move(expectations_);
  mappings_.clear();
  expectations_.clear();
  if (mappings.empty() && expectations.empty()) return std::nullopt;

  CleanupJob job;
  job.admin_url = admin_url_;
  job.admin_ca_pem = admin_ca_pem_;
  job.mapping_ids.reserve(mappings.size());
  for (const auto& m : mappings) job.mapping_ids.push_back(m.id);
  job.expectations = std::move(expectations);
  job.already_unwinding = already_unwinding;
  job.dependency = dependency();

  Outcome outcome;
  try {
    outcome.report = rt::run_on_joined_thread([&job] { return run_cleanup_thread(std::move(job)); });
  } catch (const rt::ThreadUnavailable& e) {
    throw Abort(thread_spawn_failed_text(e.what()));
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  return outcome;
}

Result<void> ActivePlaybook::cleanup(bool unwinding) {
  auto outcome = run_release(unwinding);
  if (!outcome || unwinding) return {};
  if (outcome->failure) {
    try {
      std::rethrow_exception(outcome->failure);
    } catch (const CleanupIncomplete& e) {
      return make_error(e.what());
    } catch (...) {
    }
    return make_error(std::string(cleanup_thread_panicked_text));
  }
  if (outcome->report) return make_error(*outcome->report);
  return {};
}

// The playbook's own drop events, which name the clean-up thread's failure itself: not release_on_drop.
ActivePlaybook::~ActivePlaybook() {
  const bool unwinding = std::uncaught_exceptions() > 0;
  try {
    auto outcome = run_release(unwinding);
    if (!outcome || unwinding) return;
    if (outcome->failure) {
      KELVO_WARN(ev::field("playbook_id", ev::display(playbook_id_)), ev::field("dependency", dependency()),
                 ev::field("error", ev::display(abort_text(outcome->failure))),
                 ev::message("active playbook clean-up failed"));
    } else if (outcome->report) {
      KELVO_WARN(ev::field("playbook_id", ev::display(playbook_id_)), ev::field("dependency", dependency()),
                 ev::field("error", ev::display(*outcome->report)),
                 ev::message("active playbook expectations not met"));
    }
  } catch (const std::exception& e) {
    KELVO_WARN(ev::field("playbook_id", ev::display(playbook_id_)), ev::field("dependency", dependency()),
               ev::field("error", ev::display(e.what())), ev::message("active playbook clean-up failed"));
  }
}

}  // namespace kelvo::http
