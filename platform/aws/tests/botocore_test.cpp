// Our signatures against botocore's: every request the service operations send, and requests that exercise
// the corners of the canonical form, are signed by us and by botocore's SigV4Auth (through botocore_sign.py
// with Debian's /usr/bin/python3) at the same time with the same credentials; the Authorization headers must
// be equal.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kelvo/platform/aws/client.hpp"
#include "kelvo/platform/aws/eventbridge.hpp"
#include "kelvo/platform/aws/lambda.hpp"
#include "kelvo/platform/aws/sigv4.hpp"
#include "kelvo/platform/aws/sqs.hpp"

namespace {

using namespace kelvo::aws;
using namespace std::chrono_literals;
namespace json = boost::json;

// The request is already signed when it is stored. Credentials, scope and time are kept beside it
// because the script needs the same inputs to produce a comparable signature.
struct Case {
  std::string label;
  HttpRequest request;  // signed by us
  Credentials credentials;
  SigningScope scope;
  std::chrono::system_clock::time_point time;
};

// The result is in UTC: at(2025, 3, 14, 15h + 9min + 26s) is written by amz_date() as
// 20250314T150926Z.
std::chrono::system_clock::time_point at(int y, unsigned m, unsigned d, std::chrono::seconds since_midnight) {
  return std::chrono::sys_days{std::chrono::year{y} / m / d} + since_midnight;
}

std::string base64(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. Ten bytes need 16 + 1; the returned length is 16, and the resize below
  // drops the NUL again.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Headers that are held back from the script, since botocore has to produce its own. The session
// token is handed over separately with the credentials. Other headers stay in the input, including
// X-Amz-Content-SHA256 if a request has it.
bool added_by_signer(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "host" || lower == "x-amz-date" || lower == "authorization" ||
         lower == "x-amz-security-token";
}

// A service operation's request, prepared (and signed) the way call() sends it.
Case operation_case(std::string label, const ServiceRequest& op,
                    std::string endpoint = "http://127.0.0.1:4566") {
  ClientConfig config;
  config.endpoint = std::move(endpoint);
  config.credentials = Credentials{"kelv", "kelv", std::nullopt};
  const auto time = at(2025, 3, 14, 15h + 9min + 26s);
  auto prepared = prepare_request(config, op, time);
  // EXPECT is used since ASSERT needs a function returning void. A request that cannot be prepared
  // is recorded as a failure, and an empty one takes its place in the list.
  EXPECT_TRUE(prepared) << label << ": " << (prepared ? "" : prepared.error());
  // Region, service and time must be those that prepare_request() signed with, because the script
  // signs with what is stored here.
  return Case{std::move(label), prepared ? prepared.value() : HttpRequest{}, config.credentials,
              SigningScope{config.region, op.service}, time};
}

// Signs directly with sign(), without a client or a service operation, so a case can pick its own
// method, path, query, headers and scope. An endpoint that does not parse fails the test but still
// yields a case.
Case raw_case(std::string label, const std::string& endpoint, std::string method, std::string path,
              std::vector<std::pair<std::string, std::string>> query, Headers headers, std::string body,
              Credentials creds, SigningScope scope, std::chrono::system_clock::time_point time) {
  HttpRequest r;
  auto ep = parse_endpoint(endpoint);
  EXPECT_TRUE(ep) << label;
  if (ep) r.endpoint = ep.value();
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.headers = std::move(headers);
  r.body = std::move(body);
  // Has to come before the return, which moves creds and scope away.
  sign(r, creds, scope, time);
  return Case{std::move(label), std::move(r), std::move(creds), std::move(scope), time};
}

// The labels show up in the failure output through SCOPED_TRACE, so they should tell the cases
// apart.
std::vector<Case> cases() {
  std::vector<Case> out;
  // What the operations send.
  out.push_back(operation_case("CreateQueue standard", sqs::create_queue_request("orders", false)));
  out.push_back(operation_case("CreateQueue FIFO", sqs::create_queue_request("orders.fifo", true)));
  out.push_back(operation_case(
      "GetQueueAttributes", sqs::get_queue_arn_request(
                                "http://sqs.us-east-1.localhost.localstack.cloud:4566/000000000000/orders")));
  out.push_back(operation_case(
      "PurgeQueue",
      sqs::purge_queue_request("http://sqs.us-east-1.localhost.localstack.cloud:4566/000000000000/q")));
  out.push_back(operation_case("CreateEventBus", eventbridge::create_event_bus_request("orders-bus")));
  out.push_back(
      operation_case("PutRule on a bus",
                     eventbridge::put_rule_request({"r1", R"({"source":["app.orders"]})", "orders-bus"})));
  out.push_back(operation_case("PutRule default bus", eventbridge::put_rule_request(
                                                          {"r2", R"({"detail-type":["x"]})", std::nullopt})));
  out.push_back(operation_case(
      "PutTargets",
      eventbridge::put_targets_request({"r1", "{}", "orders-bus"},
                                       {{"q", "arn:aws:sqs:us-east-1:000000000000:orders"},
                                        {"f", "arn:aws:lambda:us-east-1:000000000000:function:handler"}})));
  std::string zip = "PK\x03\x04";
  // Fills the archive with 3000 bytes that take on all 256 values, as 7919 is odd: the first is
  // 0x00, the second 0xef. With the four leading bytes that makes 3004 bytes of binary data to go
  // through the request body.
  for (int i = 0; i < 3000; ++i) zip += static_cast<char>((i * 7919) & 0xff);
  // The GREETING value holds non-ASCII letters, so the body that gets hashed has multi-byte
  // characters in it.
  out.push_back(operation_case(
      "CreateFunction", lambda::create_function_request({"handler",
                                                         "python3.12",
                                                         "main.handler",
                                                         "arn:aws:iam::000000000000:role/lambda-role",
                                                         zip,
                                                         {{"MODE", "test"}, {"GREETING", "grüß dich"}}})));
  out.push_back(operation_case("GetFunction", lambda::get_function_request("handler")));
  // The colons of the ARN land in the path, which makes this a test of path encoding as well.
  out.push_back(
      operation_case("GetFunction by ARN",
                     lambda::get_function_request("arn:aws:lambda:us-east-1:000000000000:function:f")));
  // The brackets of the address must appear in the signed Host just as botocore takes them from
  // the URL.
  out.push_back(operation_case("IPv6 endpoint", sqs::purge_queue_request("u"), "http://[::1]:4566"));
  // Here the endpoint has a path of its own, so the path we sign must agree with the one that
  // url() gives to botocore.
  out.push_back(
      operation_case("endpoint with a path", lambda::get_function_request("f"), "http://h:4566/base/"));
  // No port is given. Our Host is not passed on, so botocore derives one from the URL, and a
  // different view on writing the default port would change the signature.
  out.push_back(operation_case("https default port", sqs::purge_queue_request("u"), "https://sqs.example"));

  // Corners of the canonical form.
  const Credentials plain{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
  // Two values of "a" arrive in the wrong order, the names and values hold characters such as "~",
  // "$", "/" and a blank, and one value is empty. The time is the last second of a leap day,
  // 20240229T235959Z.
  out.push_back(raw_case("query needing encoding", "http://localhost:4566", "GET", "/path/seg",
                         {{"b", "2"}, {"a", "z y"}, {"a", "x/w"}, {"Param~", "$LATEST"}, {"empty", ""}}, {},
                         "", plain, {"eu-west-1", "lambda"}, at(2024, 2, 29, 23h + 59min + 59s)));
  // X-Custom has to be signed as "a b c", and x-rep with X-Rep as the one line "x-rep:1,2".
  // User-Agent is on the request but must stay out of the signed headers. The time is exactly
  // midnight.
  out.push_back(raw_case("header white space and repeats", "http://localhost:4566", "POST", "/", {},
                         {{"X-Custom", "  a   b \t c "},
                          {"x-rep", "1"},
                          {"X-Rep", "2"},
                          {"User-Agent", "kelvo/1"},
                          {"Content-Type", "application/json"}},
                         R"({"k":"v"})", plain, {"us-east-1", "events"}, at(2024, 1, 1, 0s)));
  // The token has its own header, which is part of the signed set. Slashes, equals signs and a
  // plus in token and secret must be used as they are.
  out.push_back(
      raw_case("session token", "http://127.0.0.1:4566", "POST", "/", {},
               {{"Content-Type", "application/x-amz-json-1.0"}, {"X-Amz-Target", "AmazonSQS.PurgeQueue"}},
               "{}", Credentials{"ASIAEXAMPLE", "secret/with+chars", std::string("FwoGZXIvYXdzE//token==")},
               {"us-east-1", "sqs"}, at(2030, 12, 31, 12h)));
  // The path contains escapes already, and the canonical form encodes them once more: "%C3" is
  // signed as "%25C3".
  out.push_back(raw_case("encoded path segment", "http://127.0.0.1:4566", "GET",
                         "/2015-03-31/functions/na%C3%AFve%20fn/configuration", {}, {}, "", plain,
                         {"us-east-1", "lambda"}, at(2025, 6, 1, 8h)));
  // The length is spelled out because the body starts with a NUL byte; built from the literal
  // alone, the string would be empty.
  out.push_back(raw_case("binary body", "http://127.0.0.1:4566", "PUT", "/upload", {}, {},
                         std::string("\x00\xff\x10\x80 bytes", 10), plain, {"ap-southeast-2", "lambda"},
                         at(2025, 6, 1, 8h)));
  return out;
}

// Owns a uniquely named file for as long as the object lives. It must outlast the script that
// reads it.
struct TempFile {
  std::filesystem::path path;
  explicit TempFile(const std::string& content) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-sigv4-XXXXXX").string();
    // mkstemp replaces the XXXXXX in place, so it needs a writable buffer, and pattern holds the
    // real name afterwards.
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    path = pattern;
    // The stream is a temporary that is closed at the end of this statement, so the content is on
    // file before the constructor returns.
    std::ofstream(path, std::ios::binary) << content;
  }
  ~TempFile() {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove(path, ec);
  }
};

TEST(SigV4Botocore, SameAuthorizationAsBotocore) {
  // A missing interpreter fails the test; it is not skipped.
  ASSERT_EQ(::access("/usr/bin/python3", X_OK), 0)
      << "Debian's /usr/bin/python3 (with python3-botocore) is needed";
  const auto all = cases();
  json::array input;
  for (const auto& c : all) {
    json::array headers;
    for (const auto& h : c.request.headers) {
      if (!added_by_signer(h.name))
        headers.push_back(json::array{json::string(h.name), json::string(h.value)});
    }
    json::object o;
    o["method"] = c.request.method;
    o["url"] = c.request.url();
    o["headers"] = std::move(headers);
    // Bodies may hold arbitrary bytes, which a JSON string cannot carry, so they travel as base64.
    o["body_base64"] = base64(c.request.body);
    o["access_key"] = c.credentials.access_key_id;
    o["secret_key"] = c.credentials.secret_access_key;
    // null tells the script that the credentials have no session token.
    o["token"] =
        c.credentials.session_token ? json::value(*c.credentials.session_token) : json::value(nullptr);
    o["region"] = c.scope.region;
    o["service"] = c.scope.service;
    o["time"] = amz_date(c.time);
    input.push_back(std::move(o));
  }
  TempFile file(json::serialize(input));
  // Error output is merged into the same pipe so that a Python traceback shows in the failure
  // message below. In turn, a successful run must print nothing but the JSON result.
  std::string command =
      fmt::format("/usr/bin/python3 '{}' '{}' 2>&1", KELVO_AWS_BOTOCORE_SIGNER, file.path.string());
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << output;

  auto results = json::parse(output).as_array();
  // Results are matched to cases by position, so the loop may only run when the counts agree.
  ASSERT_EQ(results.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& c = all[i];
    const auto& theirs = results[i].as_object();
    SCOPED_TRACE(c.label);
    ASSERT_NE(c.request.header("Authorization"), nullptr);
    // Compared on its own because a different time would also change the signature, where the
    // cause is harder to see.
    EXPECT_EQ(*c.request.header("X-Amz-Date"), theirs.at("x_amz_date").as_string());
    // Needed just for the failure message. canonical_request() leaves out Authorization, so
    // running it on the signed request gives the same text that was signed.
    const std::string payload_hash = sha256_hex(c.request.body);
    EXPECT_EQ(*c.request.header("Authorization"), theirs.at("authorization").as_string())
        << "ours:\n"
        << canonical_request(c.request, payload_hash).text << "\n\nbotocore's:\n"
        << theirs.at("canonical_request").as_string();
  }
}

}  // namespace
