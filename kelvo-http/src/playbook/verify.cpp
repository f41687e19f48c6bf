// Verification of an applied HTTP playbook against the stub server's request journal.
#include <unordered_set>

#include <fmt/format.h>

#include "kelvo/http/playbook.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::http {
namespace {

namespace asio = boost::asio;
// Counted in bytes, not characters. A body of exactly 200 bytes is still shown whole; a longer one
// is cut.
constexpr std::size_t kBodyShown = 200;

std::string request_display(const RecordedRequest& r) {
  std::string out = r.method + " " + r.url;
  if (r.body.empty()) return out;
  out += "  body=";
  if (r.body.size() <= kBodyShown) {
    out += r.body;
    return out;
  }
  // The loop below may read r.body[cut] because the body is longer than 200 bytes here. With a
  // three-byte character at bytes 199 to 201, byte 200 is a continuation byte, so cut drops to 199
  // and 199 bytes are kept.
  std::size_t cut = kBodyShown;
  // Back up to the start of a UTF-8 character so that none is split.
  while (cut > 0 && (static_cast<unsigned char>(r.body[cut]) & 0xC0) == 0x80) --cut;
  out.append(r.body, 0, cut);
  // The size given is that of the full body, so the reader can tell how much was left out.
  out += fmt::format("...({}B total)", r.body.size());
  return out;
}

// Has to leave by throwing: verify goes straight on to the admin requests after calling it.
[[noreturn]] void fail_unowned_mapping(const RequestCriteria& criteria,
                                       const std::vector<AppliedMapping>& mappings) {
  std::string list;
  if (mappings.empty()) {
    list = "  (none)";
  } else {
    for (std::size_t i = 0; i < mappings.size(); ++i) {
      if (i) list += '\n';
      list += fmt::format("  {}. {} {}", i + 1, mappings[i].method, mappings[i].url_path);
    }
  }
  const std::string shown = criteria_display(criteria);
  throw Abort(
      fmt::format("\n\nPlaybook verification failed for: {}\n\n  This playbook does not own a mapping for "
                  "{}.\n\n  Registered "
                  "mappings:\n{}\n",
                  shown, shown, list));
}

}  // namespace

std::string criteria_display(const RequestCriteria& c) {
  std::string out = c.method.value_or("ANY") + " " + c.url_path.value_or("*");
  if (c.headers) {
    out += " [headers: ";
    bool first = true;
    // Header names alone are listed; their patterns stay out of the text.
    for (const auto& [name, pattern] : *c.headers) {
      (void)pattern;
      if (!first) out += ", ";
      first = false;
      out += name;
    }
    out += "]";
  }
  return out;
}

std::string format_request_list(const std::vector<RecordedRequest>& requests) {
  if (requests.empty()) return "  (no requests were received)";
  std::string out;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (i) out += '\n';
    out += fmt::format("  {}. {}", i + 1, request_display(requests[i]));
  }
  return out;
}

// Works in three steps: check the criteria against the playbook's own mappings without any
// request, count the matching journal entries those mappings served, then compare the count with
// the expectation. The coroutine reads this object's members after it has been suspended, so the
// playbook must outlive it.
awaitable<void> ActivePlaybook::verify(RequestCriteria criteria, ExpectedCount expected) const {
  // The verification's requests all on one thread, not hopping between the runtime's workers.
  if (!rt::runs_on_one_thread(co_await asio::this_coro::executor))
    co_return co_await rt::run_on_one_thread(verify(std::move(criteria), expected));
  // An empty header map counts as no header criteria and is let through.
  if (criteria.headers && !criteria.headers->empty()) {
    throw Abort(
        fmt::format("ActivePlaybook::verify does not support header criteria in scope-local mode "
                    "(criteria: {}). Match on method + urlPath only.",
                    criteria_display(criteria)));
  }
  bool owned = false;
  for (const auto& m : mappings_) {
    // An absent method or path matches any mapping. With both absent one mapping is enough, while
    // an empty mapping list still fails.
    if ((!criteria.method || m.method == *criteria.method) &&
        (!criteria.url_path || m.url_path == *criteria.url_path)) {
      owned = true;
      break;
    }
  }
  // Without this check a mistyped path would pass an expectation of exactly 0 requests, because
  // nothing could be counted for it.
  if (!owned) fail_unowned_mapping(criteria, mappings_);

  // One deadline for the whole verification, the report's own request included.
  const AdminClient client =
      build_admin_client(admin_url_, admin_ca_pem_).for_operation(default_admin_timeout);
  // The set holds views into the ids in mappings_, which therefore must not change while the
  // requests below are awaited.
  std::unordered_set<std::string_view> own;
  for (const auto& m : mappings_) own.insert(m.id);
  const auto journal = co_await fetch_serve_events(client, admin_url_);
  std::uint64_t count = 0;
  for (const auto& e : journal) {
    // Skips requests that no stub served and those served by stubs outside this playbook, so
    // playbooks sharing a server do not count each other's traffic.
    if (!e.stub_mapping_id || !own.contains(*e.stub_mapping_id)) continue;
    if (criteria.method && !method_matches(e.method, *criteria.method)) continue;
    if (criteria.url_path && url_path_of(e.url) != *criteria.url_path) continue;
    ++count;
  }
  const bool exact = expected.mode == ExpectedCount::Mode::Exactly;
  // With n = 2 and three requests counted, Exactly fails and the other mode passes. A minimum of 0
  // passes with any count.
  if (exact ? count == expected.n : count >= expected.n) co_return;

  // Fetched only on failure. This list is not filtered by stub or criteria, so it can be longer
  // than the count reported above it.
  const auto all = co_await find_requests(client, admin_url_);
  throw Abort(
      fmt::format("\n\nPlaybook verification failed for: {}\n\n  Expected {} {} request(s), but received "
                  "{}.\n\nAll requests "
                  "received:\n{}\n",
                  criteria_display(criteria), exact ? "exactly" : "at least", expected.n, count,
                  format_request_list(all)));
}

}  // namespace kelvo::http
