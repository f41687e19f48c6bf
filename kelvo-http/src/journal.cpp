#include "kelvo/http/journal.hpp"

#include <fmt/format.h>

#include "json_doc.hpp"
#include "kelvo/platform/abort.hpp"

namespace kelvo::http {
namespace {

namespace asio = boost::asio;

Result<std::string> optional_text(const json::Node* n) {
  if (n == nullptr) return std::string();
  if (!n->string()) return make_error(json::invalid_type(*n, "a string"));
  return *n->string();
}

// A string or null; null and absent give none.
Result<std::optional<std::string>> optional_string_or_null(const json::Node* n) {
  if (n == nullptr || n->is_null()) return std::optional<std::string>();
  if (!n->string()) return make_error(json::invalid_type(*n, "a string"));
  return std::optional<std::string>(*n->string());
}

Result<ServeEvent> read_serve_event(const json::Node& n) {
  auto f = json::record_fields(n, "struct ServeEvent", {"id", "request", "stubMapping"});
  if (!f) return make_error(f.error());
  const auto& v = *f;
  bool seq = n.array() != nullptr;
  if (v[0] == nullptr) {
    return make_error(seq ? "invalid length 0, expected struct ServeEvent with 3 elements"
                          : "missing field `id`");
  }
  if (!v[0]->string()) return make_error(json::invalid_type(*v[0], "a string"));
  ServeEvent e;
  e.id = *v[0]->string();
  if (v[1] == nullptr) {
    return make_error(seq ? "invalid length 1, expected struct ServeEvent with 3 elements"
                          : "missing field `request`");
  }
  auto rf = json::record_fields(*v[1], "struct LoggedRequest", {"url", "method"});
  if (!rf) return make_error(rf.error());
  auto url = optional_text((*rf)[0]);
  if (!url) return make_error(url.error());
  auto method = optional_text((*rf)[1]);
  if (!method) return make_error(method.error());
  e.url = std::move(*url);
  e.method = std::move(*method);
  if (v[2] != nullptr && !v[2]->is_null()) {
    auto sf = json::record_fields(*v[2], "struct ServeEventStubMapping", {"id"});
    if (!sf) return make_error(sf.error());
    auto id = optional_string_or_null((*sf)[0]);
    if (!id) return make_error(id.error());
    e.stub_mapping_id = std::move(*id);
  }
  return e;
}

Result<RecordedRequest> read_recorded_request(const json::Node& n) {
  auto f = json::record_fields(n, "struct RecordedRequest",
                               {"url", "absoluteUrl", "method", "headers", "body", "loggedDateString"});
  if (!f) return make_error(f.error());
  const auto& v = *f;
  bool seq = n.array() != nullptr;
  RecordedRequest r;
  if (v[0] == nullptr) {
    return make_error(seq ? "invalid length 0, expected struct RecordedRequest with 6 elements"
                          : "missing field `url`");
  }
  if (!v[0]->string()) return make_error(json::invalid_type(*v[0], "a string"));
  r.url = *v[0]->string();
  auto abs = optional_text(v[1]);
  if (!abs) return make_error(abs.error());
  r.absolute_url = std::move(*abs);
  if (v[2] == nullptr) {
    return make_error(seq ? "invalid length 2, expected struct RecordedRequest with 6 elements"
                          : "missing field `method`");
  }
  if (!v[2]->string()) return make_error(json::invalid_type(*v[2], "a string"));
  r.method = *v[2]->string();
  if (v[3] != nullptr) {
    const json::Object* o = v[3]->object();
    if (o == nullptr) return make_error(json::invalid_type(*v[3], "a map"));
    for (const auto& [name, value] : *o) {
      if (!value.string()) return make_error(json::invalid_type(value, "a string"));
      r.headers[name] = *value.string();
    }
  }
  auto body = optional_text(v[4]);
  if (!body) return make_error(body.error());
  r.body = std::move(*body);
  auto logged = optional_text(v[5]);
  if (!logged) return make_error(logged.error());
  r.logged_date_string = std::move(*logged);
  return r;
}

// The `requests` array of a reply record named `record`.
Result<const json::Array*> requests_array(const json::Node& doc, std::string_view record,
                                          std::initializer_list<std::string_view> names,
                                          std::vector<const json::Node*>& fields) {
  auto f = json::record_fields(doc, record, names);
  if (!f) return make_error(f.error());
  fields = std::move(*f);
  if (fields[0] == nullptr) {
    if (doc.array()) return make_error(fmt::format("invalid length 0, expected {} with 1 element", record));
    return make_error("missing field `requests`");
  }
  const json::Array* a = fields[0]->array();
  if (a == nullptr) return make_error(json::invalid_type(*fields[0], "a sequence"));
  return a;
}

// The journal's total size from the reply's "meta" object; anything unexpected there is ignored.
std::optional<std::uint64_t> meta_total(const json::Node* meta) {
  if (meta == nullptr || meta->object() == nullptr) return std::nullopt;
  for (const auto& [k, v] : *meta->object()) {
    if (k == "total") {
      if (const auto* u = std::get_if<std::uint64_t>(&v.v)) return *u;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<ServeEventsResponse> read_serve_events_response(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return make_error(doc.error());
  std::vector<const json::Node*> fields;
  auto arr = requests_array(*doc, "struct ServeEventsResponse", {"requests", "meta"}, fields);
  if (!arr) return make_error(arr.error());
  ServeEventsResponse out;
  out.requests.reserve((*arr)->size());
  for (const auto& n : **arr) {
    auto e = read_serve_event(n);
    if (!e) return make_error(e.error());
    out.requests.push_back(std::move(*e));
  }
  out.total = meta_total(fields[1]);
  return out;
}

Result<std::vector<RecordedRequest>> read_find_response(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return make_error(doc.error());
  std::vector<const json::Node*> fields;
  auto arr = requests_array(*doc, "struct FindResponse", {"requests"}, fields);
  if (!arr) return make_error(arr.error());
  std::vector<RecordedRequest> out;
  out.reserve((*arr)->size());
  for (const auto& n : **arr) {
    auto r = read_recorded_request(n);
    if (!r) return make_error(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

asio::awaitable<std::vector<ServeEvent>> fetch_serve_events(const AdminClient& client,
                                                            std::string_view admin_url) {
  // The server lists at most `limit` entries; when it reports more, read again with a limit that covers
  // them all, so that no entry is silently left out.
  std::uint64_t limit = 1000;
  for (int attempt = 0;; ++attempt) {
    auto resp = co_await client.get(fmt::format("{}/requests?limit={}", admin_url, limit));
    if (!resp) throw Abort("fetch serve events failed: " + resp.error());
    if (!resp->success()) {
      throw Abort(fmt::format("fetch serve events got HTTP {}: {}", status_text(resp->status), resp->body));
    }
    if (resp->body_error) throw Abort("read serve events failed: " + *resp->body_error);
    auto parsed = read_serve_events_response(resp->body);
    if (!parsed)
      throw Abort(fmt::format("parse serve events failed: {}\nbody: {}", parsed.error(), resp->body));
    const std::uint64_t listed = parsed->requests.size();
    if (!parsed->total || *parsed->total <= listed) co_return std::move(parsed->requests);
    if (listed < limit || attempt == 4) {
      throw Abort(
          fmt::format("read serve events failed: the request journal holds {} entries but only {} "
                      "could be read",
                      *parsed->total, listed));
    }
    limit = *parsed->total + 100;  // room for requests that arrive meanwhile
  }
}

asio::awaitable<std::vector<RecordedRequest>> find_requests(const AdminClient& client,
                                                            std::string_view admin_url) {
  auto resp = co_await client.post_json(fmt::format("{}/requests/find", admin_url), std::string("{}"));
  if (!resp) co_return std::vector<RecordedRequest>{};
  auto parsed = read_find_response(resp->body_error ? std::string_view{} : std::string_view(resp->body));
  if (!parsed) co_return std::vector<RecordedRequest>{};
  co_return std::move(*parsed);
}

std::string_view url_path_of(std::string_view url) {
  return url.substr(0, url.find('?'));
}

bool method_matches(std::string_view recorded, std::string_view wanted) {
  if (recorded.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (up(recorded[i]) != up(wanted[i])) return false;
  }
  return true;
}

}  // namespace kelvo::http
