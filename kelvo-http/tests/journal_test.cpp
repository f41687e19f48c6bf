// Reading the stub server's request journal and its search reply.
#include <gtest/gtest.h>

#include "kelvo/http/journal.hpp"
#include "kelvo/http/playbook.hpp"

namespace kelvo::http {
namespace {

// The entries go from complete to sparse, to show which parts of a journal entry may be missing
// without the reply being refused.
TEST(ServeEventsReader, Entries) {
  // Fields the reader has no use for, such as "wasMatched", do not disturb it. The last entry is
  // an array instead of an object and is read by position: "e6" is the id, then come the request
  // and the stub mapping.
  auto r = read_serve_events_response(R"({
    "requests": [
      {"id": "e1", "request": {"url": "/orders?id=7", "method": "GET", "headers": {"A": ["x"]}},
       "stubMapping": {"id": "m1", "request": {"method": "GET"}}, "wasMatched": true},
      {"id": "e2", "request": {"url": "/x", "method": "POST"}, "stubMapping": null},
      {"id": "e3", "request": {}},
      {"id": "e4", "request": {"method": "PUT"}, "stubMapping": {"name": "no id"}},
      {"id": "e5", "request": {"url": "/y"}, "stubMapping": {"id": null}},
      ["e6", {"url": "/z", "method": "DELETE"}, {"id": "m6"}]
    ],
    "meta": {"total": 6}, "requestJournalDisabled": false
  })");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->requests.size(), 6u);
  // The total is taken from "meta" and is a value apart from the number of entries read.
  EXPECT_EQ(r->total, 6u);
  const auto& e = r->requests;
  EXPECT_EQ(e[0].id, "e1");
  EXPECT_EQ(e[0].url, "/orders?id=7");
  EXPECT_EQ(e[0].method, "GET");
  EXPECT_EQ(e[0].stub_mapping_id, "m1");
  EXPECT_FALSE(e[1].stub_mapping_id);
  // A request without "url" and "method" gives empty strings, not an error.
  EXPECT_EQ(e[2].url, "");
  EXPECT_EQ(e[2].method, "");
  // A missing mapping, a null mapping, a mapping without an id and one whose id is null all end up
  // the same: no mapping id.
  EXPECT_FALSE(e[2].stub_mapping_id);
  EXPECT_FALSE(e[3].stub_mapping_id);
  EXPECT_FALSE(e[4].stub_mapping_id);
  EXPECT_EQ(e[5].method, "DELETE");
  EXPECT_EQ(e[5].stub_mapping_id, "m6");
}

// Each text has one defect. The message is searched for a fragment, so wording around it may vary.
TEST(ServeEventsReader, Refusals) {
  struct Case {
    const char* text;
    const char* contains;
  };
  // "id" and "request" are required in an entry. The optional parts may be left out, but a wrong
  // type in them is still refused, as with a "url" of 5. The array "[]" fails on its length
  // because reading by position finds no first element.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `requests`"},
      {R"({"requests": [{"request": {}}]})", "missing field `id`"},
      {R"({"requests": [{}]})", "missing field `id`"},
      {R"({"requests": [{"id": "e"}]})", "missing field `request`"},
      {R"({"requests": [{"id": 1, "request": {}}]})", "invalid type: integer `1`, expected a string"},
      {R"({"requests": [{"id": "e", "request": {"url": 5}}]})", "expected a string"},
      {R"({"requests": [{"id": "e", "request": 5}]})", "expected struct LoggedRequest"},
      {R"({"requests": [{"id": "e", "request": {}, "stubMapping": 7}]})",
       "expected struct ServeEventStubMapping"},
      {R"({"requests": [{"id": "e", "request": {}, "stubMapping": {"id": 7}}]})", "expected a string"},
      {R"({"requests": [{"id": "e", "id": "f", "request": {}}]})", "duplicate field `id`"},
      {R"({"requests": {}})", "expected a sequence"},
      {R"({"requests": [5]})", "expected struct ServeEvent"},
      {"[]", "invalid length 0"},
      {R"({"requests": []} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = read_serve_events_response(c.text);
    // Stops the test on an accepted text, because the next line reads the error, which exists only
    // on failure.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().find(c.contains), std::string::npos) << c.text << " gave " << r.error();
  }
  // White space around the document is accepted, whereas the "x" in the last row above is not.
  // Without "meta" the total is absent rather than zero.
  auto empty = read_serve_events_response(" {\"requests\": []} \n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->requests.empty());
  EXPECT_FALSE(empty->total);
}

TEST(FindReader, Requests) {
  // In this reply a header value is a plain string. "absoluteUrl", "headers" and "body" may be
  // missing, and the second request shows the first two coming out empty.
  auto r = read_find_response(R"({"requests": [
      {"url": "/a?b=1", "absoluteUrl": "http://h/a?b=1", "method": "POST", "headers": {"Host": "h"},
       "body": "{}", "loggedDateString": "2026-01-01T00:00:00Z", "cookies": {}},
      {"url": "/b", "method": "GET"}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].headers.at("Host"), "h");
  EXPECT_EQ((*r)[0].body, "{}");
  EXPECT_EQ((*r)[1].absolute_url, "");
  EXPECT_TRUE((*r)[1].headers.empty());

  // This reader is stricter than the one for serve events: a list as header value, a missing "url"
  // and a missing "method" are all refused here, though entries e1 and e3 above pass with them.
  const char* refused[] = {
      R"({"requests": [{"url": "/a", "method": "GET", "headers": {"A": ["x"]}}]})",
      R"({"requests": [{"method": "GET"}]})",
      R"({"requests": [{"url": "/a"}]})",
      "not found",
  };
  for (const char* t : refused) EXPECT_FALSE(read_find_response(t).ok()) << t;
}

TEST(JournalMatching, PathsAndMethods) {
  // The path ends at the first question mark, so "/orders?a?b" gives "/orders". A trailing slash
  // is kept, which makes "/orders/" a path different from "/orders".
  EXPECT_EQ(url_path_of("/orders?id=7"), "/orders");
  EXPECT_EQ(url_path_of("/orders?a?b"), "/orders");
  EXPECT_EQ(url_path_of("/orders/"), "/orders/");
  EXPECT_EQ(url_path_of(""), "");
  EXPECT_TRUE(method_matches("get", "GET"));
  EXPECT_TRUE(method_matches("GeT", "gEt"));
  EXPECT_FALSE(method_matches("GET", "GETS"));
  EXPECT_FALSE(method_matches("P\xc3\xb6ST", "P\xc3\x96ST"));  // only ASCII letters fold
}

TEST(VerifyReport, RequestList) {
  // An empty list gives a line of its own, so that a report never ends in a blank section.
  EXPECT_EQ(format_request_list({}), "  (no requests were received)");
  RecordedRequest a;
  a.method = "GET";
  a.url = "/a?x=1";
  RecordedRequest b;
  b.method = "POST";
  b.url = "/b";
  b.body = "hello";
  // Numbering starts at 1, the last line has no line break, and "body=" appears only for a request
  // that has a body.
  EXPECT_EQ(format_request_list({a, b}), "  1. GET /a?x=1\n  2. POST /b  body=hello");

  struct Case {
    std::string body;
    std::string shown;
  };
  // The limit is 200 bytes and is inclusive: 200 bytes are shown whole, 201 are cut to 200 and
  // followed by the total.
  const std::string b200(200, 'x');
  // The total counts the whole body in bytes, not the part shown: 199 plus the two-byte character
  // plus "zz" makes 203.
  const std::string b199(199, 'x');
  const Case cases[] = {
      {b200, b200},
      {b200 + "y", b200 + "...(201B total)"},
      // A two-byte character beginning at byte 199 would be split at 200: it is left out whole.
      {b199 + "\xc3\xa9" + "zz", b199 + "...(203B total)"},
  };
  for (const auto& c : cases) {
    b.body = c.body;
    EXPECT_EQ(format_request_list({b}), "  1. POST /b  body=" + c.shown);
  }
}

TEST(VerifyReport, CriteriaDisplay) {
  EXPECT_EQ(criteria_display({"GET", "/orders", std::nullopt}), "GET /orders");
  // A missing method is shown as ANY and a missing path as an asterisk.
  EXPECT_EQ(criteria_display({std::nullopt, std::nullopt, std::nullopt}), "ANY *");
  // Headers are listed by name only; the patterns they are matched against do not appear.
  EXPECT_EQ(criteria_display({"GET", "/o", HeaderPatterns{{"Accept", EqualTo{"x"}}, {"B", Matches{"y"}}}}),
            "GET /o [headers: Accept, B]");
  // An empty set of patterns still prints the brackets, so it can be told apart from criteria with
  // no header part at all.
  EXPECT_EQ(criteria_display({"GET", "/o", HeaderPatterns{}}), "GET /o [headers: ]");
}

}  // namespace
}  // namespace kelvo::http
