// The stub server's request journal: what it received and which mapping served each request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvo/platform/awaitable.hpp"

#include "kelvo/http/admin_client.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::http {

// One journal entry.
struct ServeEvent {
  std::string id;
  std::string url;  // request target: path and query
  std::string method;
  std::optional<std::string> stub_mapping_id;  // the serving mapping; none when no mapping matched
};

struct ServeEventsResponse {
  std::vector<ServeEvent> requests;
  std::optional<std::uint64_t> total;  // how many entries the journal holds (meta.total), when given
};

// One received request, as the journal search lists it.
struct RecordedRequest {
  std::string url;
  std::string absolute_url;
  std::string method;
  std::unordered_map<std::string, std::string> headers;
  std::string body;
  std::string logged_date_string;
};

Result<ServeEventsResponse> read_serve_events_response(std::string_view text);
Result<std::vector<RecordedRequest>> read_find_response(std::string_view text);

// Reads the whole journal (GET <admin>/requests?limit=1000, read again with a larger limit when the server
// holds more entries than it listed). Aborts with "fetch serve events failed: <e>", "fetch serve events got
// HTTP <status>: <body>", "read serve events failed: <e>" or "parse serve events failed: <e>\nbody: <body>".
awaitable<std::vector<ServeEvent>> fetch_serve_events(const AdminClient& client, std::string_view admin_url);

// Every request the server received (POST <admin>/requests/find with "{}"); never fails: an empty list when
// the request or its reply cannot be used.
awaitable<std::vector<RecordedRequest>> find_requests(const AdminClient& client, std::string_view admin_url);

// The request target before its first "?".
std::string_view url_path_of(std::string_view url);
// Equal when the ASCII letters are compared without case and all other bytes exactly.
bool method_matches(std::string_view recorded, std::string_view wanted);

}  // namespace kelvo::http
