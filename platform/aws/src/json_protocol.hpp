// The two JSON protocols (1.0 for SQS, 1.1 for EventBridge): POST / with X-Amz-Target and a JSON body.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "kelvo/platform/aws/client.hpp"

namespace kelvo::aws::detail {

inline ServiceRequest json_request(std::string_view service, std::string_view version,
                                   std::string_view prefix, std::string_view action,
                                   const boost::json::object& body) {
  ServiceRequest r;
  r.service = std::string(service);
  r.action = std::string(action);
  r.method = "POST";
  r.path = "/";
  r.headers.push_back({"Content-Type", "application/x-amz-json-" + std::string(version)});
  r.headers.push_back({"X-Amz-Target", std::string(prefix) + "." + std::string(action)});
  r.body = boost::json::serialize(body);
  return r;
}

// The body of a success response as a JSON object; an empty body is an empty object. None when unreadable.
inline std::optional<boost::json::object> read_object(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return boost::json::object{};
  boost::system::error_code ec;
  auto doc = boost::json::parse(body, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  return std::move(doc.get_object());
}

inline const boost::json::string* string_at(const boost::json::object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end() || !it->value().is_string()) return nullptr;
  return &it->value().get_string();
}

}  // namespace kelvo::aws::detail
