/*
 * Signs HTTP requests with AWS Signature Version 4. sign() puts the date, token and hash headers
 * on the request, then canonical_request() reduces it to one fixed text, with canonical_uri() and
 * canonical_query() shaping the URL parts. string_to_sign() hashes that text and ties it to the
 * date and scope, and signature() keys the outcome with signing_key() for the Authorization
 * header. Headers that are to be covered must be in place before canonical_request() runs, and one
 * date string has to feed the header, the scope and the key.
 */
#include "kelvo/platform/aws/sigv4.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <vector>

#include "crypto.hpp"
#include "kelvo/platform/percent.hpp"

namespace kelvo::aws {
namespace {

constexpr std::string_view algorithm = "AWS4-HMAC-SHA256";

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// through untouched.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Leading and trailing white space removed, inner runs of white space become one blank.
std::string trimall(std::string_view value) {
  std::string out;
  bool pending = false;
  for (char c : value) {
    if (space(c)) {
      // White space is held back until another character follows. Leading runs vanish because out
      // is still empty, trailing ones because nothing flushes them: "  a   b \t c " becomes "a b
      // c".
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

// These headers stay on the request but are not signed. The name must already be in lower case;
// "User-Agent" would not match and would end up in the signature.
bool excluded(std::string_view lower_name) {
  return lower_name == "user-agent" || lower_name == "expect" || lower_name == "x-amzn-trace-id" ||
         lower_name == "authorization";
}

// RFC 3986 section 5.2.4 on the segments, dropping empty segments as AWS services expect.
std::string normalized_path(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(pos, next - pos);
    if (seg == "..") {
      // A ".." with nothing left to remove is ignored, so "/../a" gives "/a".
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    pos = next + 1;
  }
  // "/a/./b//../c/" leaves the segments a and c here and comes out as "/a/c/".
  std::string result = path.front() == '/' ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) result += '/';
    result += out[i];
  }
  // Without the check for remaining segments, the root "/" would turn into "//".
  if (path.back() == '/' && !out.empty()) result += '/';
  return result;
}

}  // namespace

std::string amz_date(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  // The timestamp ends in Z, so the fields have to be UTC and not local time.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string canonical_uri(std::string_view path) {
  std::string norm = normalized_path(path);
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto slash = norm.find('/', start);
    // Segments are encoded one at a time so that the slashes between them stay literal. They are
    // taken as they stand, with no decoding first.
    out += percent_encode(
        std::string_view(norm).substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out.empty() ? "/" : out;
}

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) encoded.emplace_back(percent_encode(name), percent_encode(value));
  // Sorting comes after encoding because the order is defined on the encoded bytes. Equal names
  // are ordered by value: a=z, a=x, b=2 is written with a=x first.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

CanonicalRequest canonical_request(const HttpRequest& request, std::string_view payload_hash) {
  // Header names in byte order, each with its values in request order.
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& h : request.headers) {
    std::string name = lowered(trimall(h.name));
    if (excluded(name)) continue;
    // Repeated headers collect under one lower-case name: "x-rep: 1" and "X-Rep: 2" become the
    // single line "x-rep:1,2".
    headers[name].push_back(trimall(h.value));
  }
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, values] : headers) {
    canonical_headers += name;
    canonical_headers += ':';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) canonical_headers += ',';
      canonical_headers += values[i];
    }
    canonical_headers += '\n';
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  std::string method = request.method;
  for (auto& c : method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  CanonicalRequest out;
  // canonical_headers already ends in a newline and the format adds another, which gives the blank
  // line required before the signed header names.
  out.text = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, canonical_uri(request.path),
                         canonical_query(request.query), canonical_headers, signed_headers, payload_hash);
  out.signed_headers = std::move(signed_headers);
  return out;
}

// The day is the first eight characters of the timestamp: 20250102T030405Z gives
// "20250102/us-east-1/sqs/aws4_request".
std::string credential_scope(std::string_view amz_date, const SigningScope& scope) {
  return fmt::format("{}/{}/{}/aws4_request", amz_date.substr(0, 8), scope.region, scope.service);
}

std::string string_to_sign(std::string_view amz_date, std::string_view credential_scope,
                           std::string_view canonical_request) {
  return fmt::format("{}\n{}\n{}\n{}", algorithm, amz_date, credential_scope,
                     crypto::hex(crypto::sha256(canonical_request)));
}

// Each HMAC result is the key of the next step, so the order of date, region and service matters.
// The date is the eight-digit day and must equal the one in the credential scope.
std::array<std::uint8_t, 32> signing_key(std::string_view secret, std::string_view date,
                                         std::string_view region, std::string_view service) {
  auto k_date = crypto::hmac_sha256(std::string("AWS4").append(secret), date);
  auto k_region = crypto::hmac_sha256(k_date, region);
  auto k_service = crypto::hmac_sha256(k_region, service);
  return crypto::hmac_sha256(k_service, "aws4_request");
}

std::string signature(const std::array<std::uint8_t, 32>& key, std::string_view string_to_sign) {
  return crypto::hex(crypto::hmac_sha256(key, string_to_sign));
}

std::string sha256_hex(std::string_view data) {
  return crypto::hex(crypto::sha256(data));
}

void sign(HttpRequest& request, const Credentials& credentials, const SigningScope& scope,
          std::chrono::system_clock::time_point time, SigningOptions options) {
  // Lets a request be signed again. A leftover X-Amz-Date would otherwise be joined with the new
  // one as "old,new" in the canonical headers.
  for (auto name : {"Authorization", "X-Amz-Date", "X-Amz-Security-Token", "X-Amz-Content-SHA256"}) {
    remove_header(request.headers, name);
  }
  // A Host set by the caller is kept and signed, even when it differs from the endpoint.
  if (!request.header("Host")) request.headers.push_back({"Host", request.endpoint.authority()});
  const std::string date = amz_date(time);
  request.headers.push_back({"X-Amz-Date", date});
  if (credentials.session_token)
    request.headers.push_back({"X-Amz-Security-Token", *credentials.session_token});
  const std::string payload_hash = sha256_hex(request.body);
  if (options.content_sha256_header) request.headers.push_back({"X-Amz-Content-SHA256", payload_hash});

  const CanonicalRequest canonical = canonical_request(request, payload_hash);
  const std::string scope_text = credential_scope(date, scope);
  const std::string to_sign = string_to_sign(date, scope_text, canonical.text);
  const auto key = signing_key(credentials.secret_access_key, date.substr(0, 8), scope.region, scope.service);
  request.headers.push_back(
      {"Authorization", fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", algorithm,
                                    credentials.access_key_id, scope_text, canonical.signed_headers,
                                    signature(key, to_sign))});
}

}  // namespace kelvo::aws
