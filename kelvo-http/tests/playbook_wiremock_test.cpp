// HTTP playbooks against a real WireMock server: apply, response sequences, verification, release.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "kelvo/http/playbook.hpp"
#include "wiremock_fixture.hpp"

namespace kelvo::http {
namespace {

using testing::run;
using testing::verify_failure;
using testing::WireMockServer;
namespace bj = boost::json;

// Without a JSON text the body stays unset, which differs from a body holding a JSON null.
StubResponse respond(std::uint16_t status, std::optional<std::string> json = std::nullopt) {
  StubResponse r;
  r.status = status;
  if (json) r.json_body = bj::parse(*json);
  return r;
}

// The tests share one server, so absolute counts mean little here: either the count is limited to
// the test's prefix, or values before and after a step are compared.
class PlaybookTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration, and client asks wm for its URL, so wm has
  // to stay above it.
  WireMockServer& wm = WireMockServer::shared();
  AdminClient client = build_admin_client(wm.admin_url(), std::nullopt);
  // Each test works under a path prefix of its own, so that tests never see each other's traffic.
  std::string prefix = fmt::format("/{}", ::testing::UnitTest::GetInstance()->current_test_info()->name());

  HttpPlaybook playbook(std::string id = "pb") {
    return HttpPlaybook(std::move(id), wm.admin_url(), std::nullopt);
  }

  // A request without an answer is recorded as a failure and gives status 0 and an empty body, so
  // that a caller comparing the status fails too.
  unsigned call(std::string method, const std::string& path, std::string* body = nullptr) {
    auto r = run(client.send(method, wm.base_url() + path));
    if (!r) ADD_FAILURE() << r.error();
    if (body) *body = r ? r->body : "";
    return r ? r->status : 0;
  }
  // Counts the mappings of the whole server, including those of other playbooks. Callers therefore
  // take a value first and compare the difference.
  std::size_t server_mapping_count() {
    auto r = run(client.get(wm.admin_url() + "/mappings"));
    return bj::parse(r->body).at("mappings").as_array().size();
  }
  // Journal entries whose request path begins with this test's prefix.
  std::size_t journal_count() {
    auto events = run(fetch_serve_events(client, wm.admin_url()));
    std::size_t n = 0;
    for (const auto& e : events) n += e.url.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Removes this test's journal entries that no playbook removed.
  void clear_journal() {
    auto r =
        run(client.send("POST", wm.admin_url() + "/requests/remove", {{"Content-Type", "application/json"}},
                        fmt::format(R"({{"urlPathPattern":"{}.*"}})", prefix)));
    EXPECT_TRUE(r.ok());
  }
};

TEST_F(PlaybookTest, AppliesMappingsAndServesSequencesInOrder) {
  auto pb = playbook();
  pb = StubBuilder(std::move(pb), RequestMatcher("GET", prefix + "/a"))
           .will_return(respond(200, R"({"x":1})"))
           .register_stub();
  // A sequence gives the playbook back directly, without the register_stub() call that
  // will_return() needs.
  pb = StubBuilder(std::move(pb), RequestMatcher("POST", prefix + "/seq"))
           .will_return_in_sequence({respond(201), respond(202), respond(203)});
  const std::size_t before = server_mapping_count();
  auto active = run(HttpPlaybook::apply(std::move(pb)));
  // One mapping for "/a" and one for each of the three steps of "/seq" make 4.
  ASSERT_EQ(active->mappings().size(), 4u);
  EXPECT_EQ(server_mapping_count(), before + 4);
  EXPECT_EQ(active->id(), "pb");

  std::string body;
  EXPECT_EQ(call("GET", prefix + "/a", &body), 200u);
  EXPECT_EQ(bj::parse(body), bj::parse(R"({"x":1})"));
  // The fourth call goes beyond the sequence and gets 203 again: the last response keeps being
  // served.
  const unsigned expected[] = {201, 202, 203, 203};
  for (unsigned s : expected) EXPECT_EQ(call("POST", prefix + "/seq"), s);

  active->release();
  // Releasing removes the four mappings, and with them the journal entries of the requests they
  // served, as the next check shows.
  EXPECT_EQ(server_mapping_count(), before);
  EXPECT_EQ(journal_count(), 0u);
}

TEST_F(PlaybookTest, VerifiesExactAndMinimumCounts) {
  auto pb = playbook();
  pb = StubBuilder(std::move(pb), RequestMatcher("GET", prefix + "/orders"))
           .will_return(respond(200))
           .register_stub();
  auto active = run(HttpPlaybook::apply(std::move(pb)));
  // These two count together with the lower-case "get" below, which makes 3. The query is ignored
  // for matching, but "/orders/" is another path and does not count.
  for (int i = 0; i < 2; ++i) call("GET", prefix + "/orders?id=7");
  call("GET", prefix + "/orders/");  // another path: served by nothing of ours
  call("get", prefix + "/orders");   // the method's case does not matter

  const RequestCriteria c{"GET", prefix + "/orders", std::nullopt};
  // An empty text from verify_failure means that the verification held.
  EXPECT_EQ(verify_failure(*active, c, ExpectedCount::exactly(3)), "");
  EXPECT_EQ(verify_failure(*active, c, ExpectedCount::at_least(0)), "");
  EXPECT_EQ(verify_failure(*active, c, ExpectedCount::at_least(3)), "");

  const std::string failed_exact = verify_failure(*active, c, ExpectedCount::exactly(2));
  // Only the start of the message is compared as a whole. The request list after it is searched
  // line by line without its numbers, because it also holds requests that this playbook did not
  // serve, such as "/orders/".
  const std::string head = fmt::format(
      "\n\nPlaybook verification failed for: GET {0}/orders\n\n  Expected exactly 2 request(s), but received "
      "3.\n\nAll "
      "requests received:\n",
      prefix);
  ASSERT_TRUE(failed_exact.starts_with(head)) << failed_exact;
  EXPECT_TRUE(failed_exact.ends_with("\n"));
  EXPECT_NE(failed_exact.find(fmt::format(". GET {}/orders?id=7\n", prefix)), std::string::npos)
      << failed_exact;
  EXPECT_NE(failed_exact.find(fmt::format(". GET {}/orders/\n", prefix)), std::string::npos) << failed_exact;

  const std::string failed_min = verify_failure(*active, c, ExpectedCount::at_least(4));
  EXPECT_TRUE(
      failed_min.starts_with(fmt::format("\n\nPlaybook verification failed for: GET {}/orders\n\n  Expected "
                                         "at least 4 request(s), but received 3.",
                                         prefix)))
      << failed_min;

  // Criteria that no mapping of the playbook has, and header criteria, are refused before counting.
  EXPECT_EQ(
      verify_failure(*active, {"POST", prefix + "/orders", std::nullopt}, ExpectedCount::exactly(0)),
      fmt::format("\n\nPlaybook verification failed for: POST {0}/orders\n\n  This playbook does not own a "
                  "mapping for POST {0}/orders.\n\n  Registered mappings:\n  1. GET {0}/orders\n",
                  prefix));
  // Header criteria are refused even though the count of 3 would be right for method and path
  // alone.
  EXPECT_EQ(
      verify_failure(*active, {"GET", prefix + "/orders", HeaderPatterns{{"Accept", EqualTo{"x"}}}},
                     ExpectedCount::exactly(3)),
      fmt::format("ActivePlaybook::verify does not support header criteria in scope-local mode (criteria: "
                  "GET {}/orders [headers: Accept]). Match on method + urlPath only.",
                  prefix));
  // An empty set of patterns demands nothing and is treated like no header criteria, so this
  // passes.
  EXPECT_EQ(verify_failure(*active, {"GET", prefix + "/orders", HeaderPatterns{}}, ExpectedCount::exactly(3)),
            "");
  active->release();
}

// Both playbooks stub the same method and path and differ only in the header they require.
// Counting by method and path would give each of them all the requests, so the count has to go by
// the mapping that served a request.
TEST_F(PlaybookTest, TwoPlaybooksCountAndRemoveOnlyTheirOwn) {
  auto make = [&](std::string id, std::string header) {
    RequestMatcher m("GET", prefix + "/shared");
    m.headers = HeaderPatterns{{"X-Who", EqualTo{std::move(header)}}};
    auto pb = StubBuilder(playbook(std::move(id)), std::move(m)).will_return(respond(200)).register_stub();
    return run(HttpPlaybook::apply(std::move(pb)));
  };
  auto a = make("a", "a");
  auto b = make("b", "b");
  auto send = [&](const char* who) {
    auto r = run(client.send("GET", wm.base_url() + prefix + "/shared", {{"X-Who", who}}));
    ASSERT_TRUE(r.ok());
  };
  send("a");
  send("b");
  send("b");
  send("nobody");  // matched by no mapping
  // The same criteria are used for both playbooks, yet a sees 1 request and b sees 2.
  const RequestCriteria c{"GET", prefix + "/shared", std::nullopt};
  EXPECT_EQ(verify_failure(*a, c, ExpectedCount::exactly(1)), "");
  EXPECT_EQ(verify_failure(*b, c, ExpectedCount::exactly(2)), "");

  const std::size_t mappings_before = server_mapping_count();
  // Of the four requests sent, only the one served by a leaves the journal now, which leaves 3.
  // Releasing b later takes away two more and leaves the unmatched one.
  a->release();
  EXPECT_EQ(server_mapping_count(), mappings_before - 1);
  EXPECT_EQ(journal_count(), 3u);  // b's two entries and the unmatched one stay
  EXPECT_EQ(verify_failure(*b, c, ExpectedCount::exactly(2)), "");
  b->release();
  EXPECT_EQ(journal_count(), 1u);
  EXPECT_EQ(server_mapping_count(), mappings_before - 2);
  // The request from "nobody" belongs to no playbook, so no release removes it.
  clear_journal();
}

// Three kinds of expectation are set and only the first is broken, which shows that the report
// separates failures from the full list.
TEST_F(PlaybookTest, ReleaseChecksExpectations) {
  auto pb = playbook();
  auto p1 = StubBuilder(std::move(pb), RequestMatcher("GET", prefix + "/twice")).will_return(respond(200));
  // The expectation has to be set before register_stub(), which moves the stub into the playbook.
  p1.expectation = ExpectationKind::exactly(2);
  pb = std::move(p1).register_stub();
  auto p2 = StubBuilder(std::move(pb), RequestMatcher("DELETE", prefix + "/never")).will_return(respond(204));
  p2.expectation = ExpectationKind::never();
  pb = std::move(p2).register_stub();
  auto p3 = StubBuilder(std::move(pb), RequestMatcher("PUT", prefix + "/some")).will_return(respond(200));
  p3.expectation = ExpectationKind::at_least(1);
  pb = std::move(p3).register_stub();
  auto active = run(HttpPlaybook::apply(std::move(pb)));
  // Three calls against an expected two. The query differs each time but does not keep a call from
  // counting.
  for (int i = 0; i < 3; ++i) call("GET", prefix + "/twice?n=" + std::to_string(i));
  call("PUT", prefix + "/some");

  std::string report;
  try {
    active->release();
  } catch (const std::exception& e) {
    report = e.what();
  }
  // The first section names only the broken expectation, the second lists all three in the order
  // of registration. In "never never called" the first word is the end of the path "/never".
  EXPECT_EQ(
      report,
      fmt::format("\n\nPlaybook expectation(s) failed:\n  - expected GET {0}/twice to be called exactly 2 "
                  "time(s), but saw 3\n\nExpectations were:\n  - GET {0}/twice called exactly 2 "
                  "time(s)\n  - DELETE {0}/never never called\n  - PUT {0}/some called at least 1 "
                  "time(s)\n",
                  prefix));
  // The deletion passes ran all the same.
  EXPECT_EQ(journal_count(), 0u);
  // The stub is gone, so the server answers 404. This call leaves an entry in the journal that no
  // playbook owns, hence the clean-up after it.
  EXPECT_EQ(call("GET", prefix + "/twice"), 404u);
  clear_journal();
}

// No request is ever sent, so the expectation of exactly one call is broken. Throwing from a
// destructor during unwinding would end the process, so release() must keep quiet and still delete
// the mapping.
TEST_F(PlaybookTest, ReleaseWhileUnwindingSkipsExpectations) {
  auto pending = StubBuilder(playbook(), RequestMatcher("GET", prefix + "/x")).will_return(respond(200));
  pending.expectation = ExpectationKind::exactly(1);
  auto active = run(HttpPlaybook::apply(std::move(pending).register_stub()));
  // Taken after apply, so the playbook's own mapping is included and the count must drop by one.
  const std::size_t before = server_mapping_count();
  try {
    struct Guard {
      ActivePlaybook* pb;
      ~Guard() { pb->release(); }  // runs while the exception below unwinds
    } guard{active.get()};
    // Leaving the block through this exception runs the guard's destructor, and the handler then
    // has to see "boom" and not a report about expectations.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_EQ(server_mapping_count(), before - 1);
}

TEST_F(PlaybookTest, FailedApplyRemovesWhatItCreated) {
  // A stand-in admin interface served by stubs of the real server: the first creation succeeds (with an id
  // that needs encoding in a path), the second is refused.
  const std::string fake_admin = prefix + "/admin";
  // The two creation requests get different answers by means of a sequence: 201 with the id "m
  // 1/x" first, then 404 with the JSON string "nope".
  auto fake = StubBuilder(playbook("fake"), RequestMatcher("POST", fake_admin + "/mappings"))
                  .will_return_in_sequence({respond(201, R"({"id":"m 1/x","uuid":"u"})"), [] {
                                              StubResponse r;
                                              r.status = 404;
                                              r.json_body = bj::value("nope");
                                              return r;
                                            }()});
  auto fake_active = run(HttpPlaybook::apply(std::move(fake)));

  // The admin URL of this playbook points at the stubbed path, so its admin calls arrive as
  // ordinary requests and can be read back from the journal of the real server.
  HttpPlaybook pb("pb", wm.base_url() + fake_admin, std::nullopt);
  // Three mappings are prepared although the second creation fails, to show that the third is not
  // attempted.
  for (const char* p : {"/one", "/two", "/three"}) {
    pb = StubBuilder(std::move(pb), RequestMatcher("GET", prefix + p))
             .will_return(respond(200))
             .register_stub();
  }
  try {
    (void)run(HttpPlaybook::apply(std::move(pb)));
    FAIL() << "apply succeeded";
  } catch (const std::exception& e) {
    // Mappings are counted from 0 in the message, so mapping 1 is the one for "/two". The body is
    // quoted because it is a JSON string.
    EXPECT_STREQ(e.what(), "mapping 1 rejected by server (HTTP 404 Not Found): \"nope\"");
  }
  auto journal = run(fetch_serve_events(client, wm.admin_url()));
  std::vector<std::string> seen;
  // The journal comes newest first; walking it backwards gives the order in which the requests
  // were sent.
  for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
    if (it->url.starts_with(fake_admin)) seen.push_back(it->method + " " + it->url);
  }
  // Two creations, then the deletion of the one that succeeded. In its id the space becomes %20
  // and the slash %2F; a bare slash would split the id into two path segments.
  const std::vector<std::string> expected = {"POST " + fake_admin + "/mappings",
                                             "POST " + fake_admin + "/mappings",
                                             "DELETE " + fake_admin + "/mappings/m%201%2Fx"};
  EXPECT_EQ(seen, expected);
  fake_active->release();
  // The DELETE was served by no stub, so releasing the fake playbook leaves its entry behind.
  clear_journal();
}

TEST_F(PlaybookTest, VerificationReadsTheWholeJournal) {
  auto pb = StubBuilder(playbook(), RequestMatcher("GET", prefix + "/many"))
                .will_return(respond(204))
                .register_stub();
  auto active = run(HttpPlaybook::apply(std::move(pb)));
  // The exact comparison below fails if even one of the 1050 entries is not read, so a reader that
  // stopped after part of a long journal would be noticed.
  constexpr int n = 1050;
  for (int i = 0; i < n; ++i) call("GET", prefix + "/many");
  EXPECT_EQ(verify_failure(*active, {"GET", prefix + "/many", std::nullopt}, ExpectedCount::exactly(n)), "");
  active->release();
  // Removal has to cover the long journal as well, not just its newest entries.
  EXPECT_EQ(journal_count(), 0u);
}

}  // namespace
}  // namespace kelvo::http
