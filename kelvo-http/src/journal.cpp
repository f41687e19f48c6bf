/*
 * Reads the stub server's request journal through the admin client and turns the JSON replies into
 * ServeEvent and RecordedRequest values. Serve events are first decoded into reply structs private
 * to this code, following the record tables, and then moved into the public type. The two fetching
 * coroutines treat failure differently: fetch_serve_events throws Abort when it cannot deliver the
 * whole journal, while find_requests falls back to an empty list. Two small helpers cut the query
 * from a URL and compare methods without regard to ASCII case.
 */
#include "kelvo/http/journal.hpp"

#include <fmt/format.h>

#include "kelvo/config/codec.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::http {
namespace {

namespace asio = boost::asio;

// The replies as the stub server sends them; unknown members are skipped.
struct LoggedRequestReply {
  std::string url;
  std::string method;
};
struct StubMappingReply {
  // Stays empty when the server names a stub mapping without an id.
  std::optional<std::string> id;
};
struct ServeEventReply {
  std::string id;
  LoggedRequestReply request;
  std::optional<StubMappingReply> stub_mapping;
};
// The journal's total size from the reply's "meta" object; anything unexpected there is ignored.
struct JournalMeta {
  std::optional<std::uint64_t> total;
};
struct ServeEventsReply {
  std::vector<ServeEventReply> requests;
  JournalMeta meta;
};
struct FindReply {
  std::vector<RecordedRequest> requests;
};

}  // namespace
}  // namespace kelvo::http

namespace kelvo::config::json {

namespace h = kelvo::http;

KELVO_JSON_RECORD(h::LoggedRequestReply, "struct LoggedRequest", true, defaulted("url", &R::url),
                  defaulted("method", &R::method));
KELVO_JSON_RECORD(h::StubMappingReply, "struct ServeEventStubMapping", true, defaulted("id", &R::id));
// An event without id or request fails the whole document, whereas stubMapping may be absent.
KELVO_JSON_RECORD(h::ServeEventReply, "struct ServeEvent", true, required("id", &R::id),
                  required("request", &R::request), defaulted("stubMapping", &R::stub_mapping));
KELVO_JSON_RECORD(h::ServeEventsReply, "struct ServeEventsResponse", true, required("requests", &R::requests),
                  defaulted("meta", &R::meta));
KELVO_JSON_RECORD(h::RecordedRequest, "struct RecordedRequest", true, required("url", &R::url),
                  defaulted("absoluteUrl", &R::absolute_url), required("method", &R::method),
                  defaulted("headers", &R::headers), defaulted("body", &R::body),
                  defaulted("loggedDateString", &R::logged_date_string));
KELVO_JSON_RECORD(h::FindReply, "struct FindResponse", true, required("requests", &R::requests));

// Any value: the total when it is an object whose first unsigned integer "total" member gives it.
template <>
struct Codec<h::JournalMeta> {
  // Has no error path: a meta that is not an object, or a total such as "5" in quotes, just leaves
  // the total empty. The events are then still usable, and only the completeness check in
  // fetch_serve_events has nothing to compare.
  static h::JournalMeta from_content(const Content& c) {
    h::JournalMeta meta;
    if (c.kind != Content::Kind::Map) return meta;
    for (const Entry& e : c.map) {
      if (e.key == "total" && e.value.kind == Content::Kind::U64) {
        meta.total = e.value.u;
        break;
      }
    }
    return meta;
  }
  static h::JournalMeta from_text(TextReader& r) { return from_content(r.read_content()); }
};

}  // namespace kelvo::config::json

namespace kelvo::http {

Result<ServeEventsResponse> read_serve_events_response(std::string_view text) {
  auto reply = config::json::read_document<ServeEventsReply>(text);
  if (!reply) return make_error(reply.error());
  ServeEventsResponse out;
  out.requests.reserve(reply->requests.size());
  for (auto& e : reply->requests) {
    // An event without a stub mapping and one whose mapping has no id look the same afterwards:
    // both carry an empty id.
    out.requests.push_back(ServeEvent{std::move(e.id), std::move(e.request.url), std::move(e.request.method),
                                      e.stub_mapping ? std::move(e.stub_mapping->id) : std::nullopt});
  }
  out.total = reply->meta.total;
  return out;
}

Result<std::vector<RecordedRequest>> read_find_response(std::string_view text) {
  auto reply = config::json::read_document<FindReply>(text);
  if (!reply) return make_error(reply.error());
  return std::move(reply->requests);
}

awaitable<std::vector<ServeEvent>> fetch_serve_events(const AdminClient& client, std::string_view admin_url) {
  // The server lists at most `limit` entries; when it reports more, read again with a limit that covers
  // them all, so that no entry is silently left out.
  std::uint64_t limit = 1000;
  // Makes at most five reads, attempts 0 to 4. For a journal of 1500 entries the first read lists
  // 1000 and reports 1500, the limit becomes 1600, and the second read lists all 1500 and returns.
  for (int attempt = 0;; ++attempt) {
    auto resp = co_await client.get(fmt::format("{}/requests?limit={}", admin_url, limit));
    if (!resp) throw Abort("fetch serve events failed: " + resp.error());
    if (!resp->success()) {
      throw Abort(fmt::format("fetch serve events got HTTP {}: {}", status_text(resp->status), resp->body));
    }
    // The status can be a success although reading the body failed, so this is checked before the
    // text is parsed.
    if (resp->body_error) throw Abort("read serve events failed: " + *resp->body_error);
    auto parsed = read_serve_events_response(resp->body);
    if (!parsed)
      throw Abort(fmt::format("parse serve events failed: {}\nbody: {}", parsed.error(), resp->body));
    const std::uint64_t listed = parsed->requests.size();
    // Without a total there is nothing to compare with, and the list is taken as complete.
    if (!parsed->total || *parsed->total <= listed) co_return std::move(parsed->requests);
    // Fewer entries than the limit allows, although the total is higher, means that a larger limit
    // would not bring more. The attempt check stops the chase after a journal that keeps growing
    // faster than the limit.
    if (listed < limit || attempt == 4) {
      throw Abort(
          fmt::format("read serve events failed: the request journal holds {} entries but only {} "
                      "could be read",
                      *parsed->total, listed));
    }
    limit = *parsed->total + 100;  // room for requests that arrive meanwhile
  }
}

// A failed request or an unreadable reply gives an empty list, which a caller cannot tell apart
// from a journal without requests.
awaitable<std::vector<RecordedRequest>> find_requests(const AdminClient& client, std::string_view admin_url) {
  auto resp = co_await client.post_json(fmt::format("{}/requests/find", admin_url), std::string("{}"));
  if (!resp) co_return std::vector<RecordedRequest>{};
  // When reading the body failed, an empty view takes its place so that a partial body is not
  // parsed.
  auto parsed = read_find_response(resp->body_error ? std::string_view{} : std::string_view(resp->body));
  if (!parsed) co_return std::vector<RecordedRequest>{};
  co_return std::move(*parsed);
}

// "/a/b?x=1" gives "/a/b". Without a '?' find returns npos and substr keeps the whole text. The
// result points into the argument, which has to outlive it.
std::string_view url_path_of(std::string_view url) {
  return url.substr(0, url.find('?'));
}

// Ignores the case of ASCII letters, so "get" matches "GET". Comparing the sizes first keeps the
// index valid for both views.
bool method_matches(std::string_view recorded, std::string_view wanted) {
  if (recorded.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (up(recorded[i]) != up(wanted[i])) return false;
  }
  return true;
}

}  // namespace kelvo::http
