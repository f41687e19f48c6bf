// The service operations against a scripted transport: what each action sends, how answers and failures are
// read, which failures are retried, and the texts the callers get.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <thread>
#include <variant>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/aws/client.hpp"
#include "kelvo/platform/aws/eventbridge.hpp"
#include "kelvo/platform/aws/lambda.hpp"
#include "kelvo/platform/aws/sqs.hpp"

namespace {

using namespace kelvo::aws;
using kelvo::awaitable;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

template <class T>
T run_sync(awaitable<T> op) {
  boost::asio::io_context io;
  // An optional, so that T needs no default constructor. It is still empty if the coroutine threw,
  // which is why the error is looked at before the value is taken.
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(
      io, [&]() -> awaitable<void> { out.emplace(co_await std::move(op)); },
      [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

HttpResponse answer(unsigned status, std::string body, Headers headers = {}) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The error form of the JSON protocols: the code in "__type" and the text in "message". The type
// may have a namespace in front, as in "com.amazonaws.sqs#QueueDoesNotExist".
HttpResponse json_error(unsigned status, std::string type, std::string message) {
  return answer(status, boost::json::serialize(boost::json::object{{"__type", type}, {"message", message}}),
                {{"Content-Type", "application/x-amz-json-1.1"}});
}

// Replies in order (the last one repeats); a reply is a response, a transport failure, or a function of the
// request. Every request and its options are kept.
class ScriptedTransport : public Transport {
 public:
  using Reply = std::variant<HttpResponse, TransportError, std::function<HttpResponse(const HttpRequest&)>>;
  // At least one reply is required, since send() reads the front without checking.
  explicit ScriptedTransport(std::vector<Reply> replies) : replies_(replies.begin(), replies.end()) {}

  awaitable<HttpResponse> send(HttpRequest request, RequestOptions options) override {
    // Recorded before the reply is chosen, so attempts that end in an exception are counted as
    // well.
    requests.push_back(request);
    // The parameter hides the member of the same name, hence this->.
    this->options.push_back(options);
    // Copied, because the entry may be removed from the queue on the next line.
    Reply reply = replies_.front();
    // The last reply is never removed. A script of one failure therefore stands for a service that
    // fails for good, and surplus requests still get an answer and show up in the count.
    if (replies_.size() > 1) replies_.pop_front();
    // Thrown inside the coroutine, so it reaches the client from its co_await, as a failure of a
    // real transport does.
    if (auto* e = std::get_if<TransportError>(&reply)) throw *e;
    if (auto* f = std::get_if<std::function<HttpResponse(const HttpRequest&)>>(&reply))
      co_return (*f)(request);
    co_return std::get<HttpResponse>(reply);
  }

  std::vector<HttpRequest> requests;
  std::vector<RequestOptions> options;

 private:
  std::deque<Reply> replies_;
};

// The fixture and the client share one transport, which lets a test inspect the requests after the
// client has used it. Other settings keep their defaults, except for the endpoint, the credentials
// and the first backoff.
struct Fixture {
  std::shared_ptr<ScriptedTransport> transport;
  Client client;

  explicit Fixture(std::vector<ScriptedTransport::Reply> replies)
      : transport(std::make_shared<ScriptedTransport>(std::move(replies))) {
    client.config.endpoint = "http://127.0.0.1:4566";
    client.config.credentials = Credentials{"kelv", "kelv", std::nullopt};
    // Keeps the tests with retries short. A test that measures the waits has to put the default
    // policy back.
    client.config.retry.initial_backoff = 1ms;
    client.transport = transport;
  }
  // Lists the requests in the order sent. Those without an X-Amz-Target header, such as the Lambda
  // ones, appear as method and path: "GET /2015-03-31/functions/f".
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : transport->requests) {
      const auto* t = r.header("X-Amz-Target");
      out.push_back(t ? *t : r.method + " " + r.path);
    }
    return out;
  }
};

// --- what each action sends ----------------------------------------------------------------------------

TEST(AwsRequests, EachActionsWireForm) {
  // An empty target or content_type means that the header must be absent or empty, as the checks
  // below read a missing header as "".
  struct Case {
    std::string label;
    ServiceRequest request;
    std::string service, method, path, target, content_type, body;
  };
  const std::string url = "http://sqs.us-east-1.localhost.localstack.cloud:4566/000000000000/orders";
  // Bodies are compared as text, so the order of the JSON members counts too. In the function
  // case, A is given as 1 and later as 3: the value is replaced but A keeps its first place,
  // giving {"A":"3","B":"2"}. The six archive bytes include a NUL, hence the explicit length, and
  // read "UEsDBAD/" in base64.
  const std::vector<Case> cases = {
      {"standard queue", sqs::create_queue_request("orders", false), "sqs", "POST", "/",
       "AmazonSQS.CreateQueue", "application/x-amz-json-1.0", R"({"QueueName":"orders"})"},
      {"FIFO queue: the name unchanged, exactly two attributes", sqs::create_queue_request("jobs.fifo", true),
       "sqs", "POST", "/", "AmazonSQS.CreateQueue", "application/x-amz-json-1.0",
       R"({"QueueName":"jobs.fifo","Attributes":{"FifoQueue":"true","ContentBasedDeduplication":"true"}})"},
      {"FIFO flag on a name without the suffix", sqs::create_queue_request("jobs", true), "sqs", "POST", "/",
       "AmazonSQS.CreateQueue", "application/x-amz-json-1.0",
       R"({"QueueName":"jobs","Attributes":{"FifoQueue":"true","ContentBasedDeduplication":"true"}})"},
      {"queue ARN", sqs::get_queue_arn_request(url), "sqs", "POST", "/", "AmazonSQS.GetQueueAttributes",
       "application/x-amz-json-1.0", R"({"QueueUrl":")" + url + R"(","AttributeNames":["QueueArn"]})"},
      {"purge", sqs::purge_queue_request(url), "sqs", "POST", "/", "AmazonSQS.PurgeQueue",
       "application/x-amz-json-1.0", R"({"QueueUrl":")" + url + R"("})"},
      {"event bus", eventbridge::create_event_bus_request("orders-bus"), "events", "POST", "/",
       "AWSEvents.CreateEventBus", "application/x-amz-json-1.1", R"({"Name":"orders-bus"})"},
      {"rule on a bus", eventbridge::put_rule_request({"r", R"({"source":["app"]})", "orders-bus"}), "events",
       "POST", "/", "AWSEvents.PutRule", "application/x-amz-json-1.1",
       R"({"Name":"r","EventPattern":"{\"source\":[\"app\"]}","EventBusName":"orders-bus"})"},
      {"rule on the default bus", eventbridge::put_rule_request({"r", "{}", std::nullopt}), "events", "POST",
       "/", "AWSEvents.PutRule", "application/x-amz-json-1.1", R"({"Name":"r","EventPattern":"{}"})"},
      {"targets in order",
       eventbridge::put_targets_request({"r", "{}", "b"}, {{"t2", "arn:2"}, {"t1", "arn:1"}}), "events",
       "POST", "/", "AWSEvents.PutTargets", "application/x-amz-json-1.1",
       R"({"Rule":"r","EventBusName":"b","Targets":[{"Id":"t2","Arn":"arn:2"},{"Id":"t1","Arn":"arn:1"}]})"},
      {"targets on the default bus",
       eventbridge::put_targets_request({"r", "{}", std::nullopt}, {{"t", "arn"}}), "events", "POST", "/",
       "AWSEvents.PutTargets", "application/x-amz-json-1.1",
       R"({"Rule":"r","Targets":[{"Id":"t","Arn":"arn"}]})"},
      {"function: a later variable replaces an earlier one",
       lambda::create_function_request({"fn",
                                        "python3.12",
                                        "main.handler",
                                        "arn:aws:iam::000000000000:role/r",
                                        std::string("PK\x03\x04\x00\xff", 6),
                                        {{"A", "1"}, {"B", "2"}, {"A", "3"}}}),
       "lambda", "POST", "/2015-03-31/functions", "", "application/json",
       R"({"FunctionName":"fn","Runtime":"python3.12","Role":"arn:aws:iam::000000000000:role/r",)"
       R"("Handler":"main.handler","Code":{"ZipFile":"UEsDBAD/"},"Environment":{"Variables":{"A":"3","B":"2"}}})"},
      {"function without variables: no Environment",
       lambda::create_function_request({"fn", "nodejs99.x", "h", "role", "zip", {}}), "lambda", "POST",
       "/2015-03-31/functions", "", "application/json",
       R"({"FunctionName":"fn","Runtime":"nodejs99.x","Role":"role","Handler":"h","Code":{"ZipFile":"emlw"}})"},
      {"function state", lambda::get_function_request("fn"), "lambda", "GET", "/2015-03-31/functions/fn", "",
       "", ""},
      {"function state by ARN: one path segment",
       lambda::get_function_request("arn:aws:lambda:us-east-1:000000000000:function:fn"), "lambda", "GET",
       "/2015-03-31/functions/arn%3Aaws%3Alambda%3Aus-east-1%3A000000000000%3Afunction%3Afn", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.request.service, c.service);
    EXPECT_EQ(c.request.method, c.method);
    EXPECT_EQ(c.request.path, c.path);
    // None of these operations uses query parameters; names and ARNs go into the body or the path.
    EXPECT_TRUE(c.request.query.empty());
    const auto* target = find_header(c.request.headers, "X-Amz-Target");
    EXPECT_EQ(target ? *target : "", c.target);
    const auto* type = find_header(c.request.headers, "Content-Type");
    EXPECT_EQ(type ? *type : "", c.content_type);
    EXPECT_EQ(c.request.body, c.body);
  }
}

// What goes on the wire: the endpoint, Host, the signature over the service's scope, the limits.
TEST(AwsCall, SignsForTheServiceAndPassesTheLimits) {
  Fixture f({answer(200, R"({"QueueUrl":"http://q"})")});
  // Upper-case letters and a trailing slash check the clean-up of the endpoint: the host is
  // expected in lower case, also in the signed Host, and the target must be "/" and not "//".
  f.client.config.endpoint = "http://LOCALHOST:4566/";
  // A fixed clock makes the date header and the credential scope predictable.
  f.client.config.clock = [] {
    return std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + 3h + 4min + 5s;
  };
  auto r = run_sync(sqs::create_queue(f.client, "q", false));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(f.transport->requests.size(), 1u);
  const auto& sent = f.transport->requests[0];
  EXPECT_EQ(sent.endpoint.connect_host(), "localhost");
  EXPECT_EQ(sent.endpoint.port, 4566);
  EXPECT_EQ(sent.target(), "/");
  EXPECT_EQ(*sent.header("Host"), "localhost:4566");
  EXPECT_EQ(*sent.header("X-Amz-Date"), "20250102T030405Z");
  // Just the beginning is compared; the signature itself is left open here. The list of signed
  // headers also shows that neither a token nor a content hash header was added for these
  // credentials.
  EXPECT_THAT(*sent.header("Authorization"),
              ::testing::StartsWith("AWS4-HMAC-SHA256 Credential=kelv/20250102/us-east-1/sqs/aws4_request, "
                                    "SignedHeaders=content-type;host;x-amz-date;x-amz-target, Signature="));
  // The fixture sets no limits, so these are the defaults of the client configuration, handed
  // through to the transport.
  EXPECT_EQ(f.transport->options[0].connect_timeout, 3s);
  EXPECT_EQ(f.transport->options[0].request_timeout, 30s);
}

// --- failures: kinds, retries
// -------------------------------------------------------------------------------

TEST(AwsCall, RetriesOnlyFailuresToSendServerErrorsAndThrottling) {
  // attempts is the number of requests the transport must have seen, and result is "ok" or the
  // error text.
  struct Case {
    std::string label;
    std::vector<ScriptedTransport::Reply> replies;
    int attempts;
    std::string result;  // of sqs::purge_queue
  };
  const TransportError refused(TransportError::Kind::Send, "connection refused");
  const TransportError timed_out(TransportError::Kind::Timeout, "request timed out after 30s");
  // With the default policy, three attempts are the most, so a lone failing reply is asked for
  // three times. Where no retry is expected, a success is usually scripted behind the failure: one
  // attempt too many would turn the result into "ok". Throttling is recognised by the error code,
  // by status 429 or by the query error header, while other 4xx answers end the call at once.
  const std::vector<Case> cases = {
      {"success at once", {answer(200, "")}, 1, "ok"},
      {"refused twice, then answered", {refused, refused, answer(200, "{}")}, 3, "ok"},
      {"refused every time", {refused}, 3, "sqs purge queue failed: dispatch failure"},
      {"timed out: not tried again",
       {timed_out, answer(200, "")},
       1,
       "sqs purge queue failed: request has timed out"},
      {"500 then success", {answer(500, "oops"), answer(200, "")}, 2, "ok"},
      {"503 every time", {answer(503, "")}, 3, "sqs purge queue failed: service error"},
      {"throttled (code), then success",
       {json_error(400, "com.amazonaws.sqs#ThrottlingException", "slow"), answer(200, "")},
       2,
       "ok"},
      {"throttled (429)", {answer(429, ""), answer(200, "")}, 2, "ok"},
      {"throttled (query error header)",
       {answer(400, "", {{"x-amzn-query-error", "RequestThrottled;Sender"}}), answer(200, "")},
       2,
       "ok"},
      {"refused purge (403): once",
       {json_error(403, "com.amazonaws.sqs#PurgeQueueInProgress", "Only one PurgeQueue"), answer(200, "")},
       1,
       "sqs purge queue failed: service error"},
      {"unknown queue (400): once",
       {json_error(400, "com.amazonaws.sqs#QueueDoesNotExist", "no such queue")},
       1,
       "sqs purge queue failed: service error"},
      {"a 2xx body is not looked at", {answer(200, "not json")}, 1, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new fixture per case, so that request counts and remaining replies do not carry over.
    Fixture f(c.replies);
    auto r = run_sync(sqs::purge_queue(f.client, "http://q"));
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.result);
    EXPECT_EQ(f.transport->requests.size(), static_cast<std::size_t>(c.attempts));
  }
}

// Each attempt is signed afresh, at its own time, and the waits between attempts grow.
TEST(AwsCall, EachAttemptSignedAgainAfterABackoff) {
  // Two different reasons to retry, a failure to send and a server error, followed by a success.
  Fixture f({TransportError(TransportError::Kind::Send, "reset"), answer(500, ""), answer(200, "")});
  f.client.config.retry = RetryPolicy{};  // 100 ms, then 200 ms
  int tick = 0;
  // The clock moves on by one second whenever it is read. The dates expected below are one second
  // apart, which holds only if the clock is read once per attempt.
  f.client.config.clock = [&tick] {
    return std::chrono::sys_days{std::chrono::year{2025} / 1 / 1} + std::chrono::seconds(tick++);
  };
  const auto start = std::chrono::steady_clock::now();
  // Goes through call() directly, because sqs::purge_queue() returns no attempt count.
  auto r = run_sync(call(f.client, sqs::purge_queue_request("u")));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.attempts, 3);
  // 100 ms and 200 ms of waiting add up to 300 ms. There is no upper bound, since a loaded machine
  // may take longer.
  EXPECT_GE(took, 300ms);
  ASSERT_EQ(f.transport->requests.size(), 3u);
  std::vector<std::string> dates;
  for (const auto& req : f.transport->requests) {
    // A retry must not carry the signature of the attempt before it along with its own.
    int authorizations = 0;
    for (const auto& h : req.headers) authorizations += h.name == "Authorization";
    EXPECT_EQ(authorizations, 1);
    dates.push_back(*req.header("X-Amz-Date"));
  }
  EXPECT_THAT(dates, ElementsAre("20250101T000000Z", "20250101T000001Z", "20250101T000002Z"));
}

TEST(AwsCall, AnEndpointThatCannotBeParsedSendsNothing) {
  Fixture f({answer(200, "")});
  // The scheme is missing. The scripted success would be used if a request went out, so the error
  // text and the empty request list together show that the call stopped before sending.
  f.client.config.endpoint = "127.0.0.1:4566";
  auto r = run_sync(sqs::create_queue(f.client, "q", false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sqs create queue failed: failed to construct request");
  EXPECT_TRUE(f.transport->requests.empty());
}

// Calls service_error_of() directly, without a client, so retries play no part.
TEST(AwsCall, ServiceErrorsAreRead) {
  struct Case {
    std::string label;
    HttpResponse response;
    std::string code, message;
  };
  // The code comes from one of three places and is cut to its name: after "#" in the JSON type,
  // before ":" in the error type header, and before ";" in the query error header. The text is
  // found under "message" or "Message". A body that is not JSON leaves both empty, but the answer
  // still counts as a service error with its status.
  const std::vector<Case> cases = {
      {"JSON 1.1 type", json_error(400, "ResourceAlreadyExistsException", "Event bus b already exists."),
       "ResourceAlreadyExistsException", "Event bus b already exists."},
      {"JSON 1.0 namespaced type", json_error(400, "com.amazonaws.sqs#QueueDoesNotExist", "gone"),
       "QueueDoesNotExist", "gone"},
      {"REST-JSON header, message with a capital",
       answer(409, R"({"Type":"User","Message":"Function already exist: f"})",
              {{"X-Amzn-ErrorType", "ResourceConflictException:http://internal.amazon.com/coral/"}}),
       "ResourceConflictException", "Function already exist: f"},
      {"query error header only",
       answer(403, "", {{"x-amzn-query-error", "AWS.SimpleQueueService.X;Sender"}}),
       "AWS.SimpleQueueService.X", ""},
      {"not JSON", answer(502, "<html>bad gateway</html>"), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto e = service_error_of(c.response);
    EXPECT_EQ(e.kind, ErrorKind::Service);
    EXPECT_EQ(e.status, c.response.status);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
}

// --- SQS answers ---------------------------------------------------------------------------------------

TEST(SqsAnswers, QueueUrlAndArn) {
  // read is the function under test, and result holds either the value or the error text, so one
  // comparison covers success and failure.
  struct Case {
    std::string label;
    std::function<kelvo::Result<std::string>(std::string_view)> read;
    std::string body, result;
  };
  // An empty body counts as an object without members and leads to the "missing" error. "<xml/>"
  // and "[1]" cannot be read as an object at all and give "response error", although the latter is
  // valid JSON.
  const std::vector<Case> cases = {
      {"url", sqs::read_create_queue, R"({"QueueUrl":"http://sqs/000000000000/q"})",
       "http://sqs/000000000000/q"},
      {"url missing", sqs::read_create_queue, R"({"Url":"x"})",
       "sqs create queue response missing queue_url"},
      {"url not a text", sqs::read_create_queue, R"({"QueueUrl":7})",
       "sqs create queue response missing queue_url"},
      {"empty answer", sqs::read_create_queue, "", "sqs create queue response missing queue_url"},
      {"unreadable", sqs::read_create_queue, "<xml/>", "sqs create queue failed: response error"},
      {"arn", sqs::read_queue_arn, R"({"Attributes":{"QueueArn":"arn:aws:sqs:us-east-1:000000000000:q"}})",
       "arn:aws:sqs:us-east-1:000000000000:q"},
      {"arn missing", sqs::read_queue_arn, R"({"Attributes":{}})",
       "sqs get_queue_attributes missing QueueArn"},
      {"no attributes", sqs::read_queue_arn, "{}", "sqs get_queue_attributes missing QueueArn"},
      {"arn unreadable", sqs::read_queue_arn, "[1]", "sqs get_queue_attributes failed: response error"},
  };
  for (const auto& c : cases) {
    auto r = c.read(c.body);
    EXPECT_EQ(r ? r.value() : r.error(), c.result) << c.label;
  }
}

TEST(SqsAnswers, FailedRequestsNameTheirKind) {
  // Neither "exists" here nor "30s" below appears in the expected texts: callers see the operation
  // and the kind of failure, not the details.
  Fixture create({json_error(400, "com.amazonaws.sqs#QueueNameExists", "exists")});
  auto c = run_sync(sqs::create_queue(create.client, "q", false));
  // A call that succeeds by mistake yields "", which does not match the expected text, so the test
  // fails without touching an error that is not there.
  EXPECT_EQ(c ? "" : c.error(), "sqs create queue failed: service error");
  Fixture arn({TransportError(TransportError::Kind::Timeout, "30s")});
  auto a = run_sync(sqs::get_queue_arn(arn.client, "u"));
  EXPECT_EQ(a ? "" : a.error(), "sqs get_queue_attributes failed: request has timed out");
}

// --- EventBridge ----------------------------------------------------------------------------------------

TEST(EventBridge, ABusThatExistsCountsAsCreated) {
  // result is "ok" or the error text that the caller gets.
  struct Case {
    std::string label;
    HttpResponse response;
    std::string result;
  };
  // The message of the second case has odd capitals, so its wording must not be matched by case.
  // In the last case just the code says AlreadyExists while the message is "no", and that is not
  // enough to count as created.
  const std::vector<Case> cases = {
      {"created", answer(200, R"({"EventBusArn":"arn"})"), "ok"},
      {"exists", json_error(400, "ResourceAlreadyExistsException", "Event bus default ALREADY Exists."),
       "ok"},
      {"other refusal", json_error(400, "ValidationException", "bad name"),
       "eventbridge create event bus failed: service error"},
      {"'already exists' only in the code", json_error(400, "AlreadyExists", "no"),
       "eventbridge create event bus failed: service error"},
  };
  for (const auto& c : cases) {
    Fixture f({c.response});
    auto r = run_sync(eventbridge::create_event_bus(f.client, "default"));
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.result) << c.label;
  }
}

TEST(EventBridge, RejectedTargetsFailTheCall) {
  // sent is the number of targets in the request; the answer does not tell it, so the reader needs
  // it for the "1 of 2" in the text.
  struct Case {
    std::string label;
    std::string body;
    std::size_t sent;
    std::string result;
  };
  // A 200 answer can still report rejected targets. The call fails if either the count or the list
  // shows one: a zero count with one entry gives "1 of 1", and a count of 2 without entries gives
  // "2 of 2" with no target named. With several entries, the first is the one in the text.
  const std::vector<Case> cases = {
      {"all added", R"({"FailedEntryCount":0,"FailedEntries":[]})", 2, "ok"},
      {"empty answer", "", 1, "ok"},
      {"one of two",
       R"({"FailedEntryCount":1,"FailedEntries":[{"TargetId":"t2","ErrorCode":"ConcurrentModificationException",)"
       R"("ErrorMessage":"not added"}]})",
       2, "eventbridge put_targets failed: 1 of 2 targets rejected (t2: ConcurrentModificationException)"},
      {"the first failed entry is named",
       R"({"FailedEntryCount":2,"FailedEntries":[{"TargetId":"a","ErrorCode":"E1"},{"TargetId":"b","ErrorCode":"E2"}]})",
       3, "eventbridge put_targets failed: 2 of 3 targets rejected (a: E1)"},
      {"entries listed under a zero count",
       R"({"FailedEntryCount":0,"FailedEntries":[{"TargetId":"x","ErrorCode":"E"}]})", 1,
       "eventbridge put_targets failed: 1 of 1 targets rejected (x: E)"},
      {"a count without entries", R"({"FailedEntryCount":2})", 2,
       "eventbridge put_targets failed: 2 of 2 targets rejected"},
      {"unreadable", "nope", 1, "eventbridge put_targets failed: response error"},
  };
  for (const auto& c : cases) {
    auto r = eventbridge::read_put_targets(c.body, c.sent);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.result) << c.label;
  }
  // Through the call: the number sent is the target list's length.
  Fixture f({answer(
      200,
      R"({"FailedEntryCount":1,"FailedEntries":[{"TargetId":"q","ErrorCode":"ValidationException"}]})")});
  // Two targets are sent and one is refused, so the text must say "1 of 2".
  auto r = run_sync(
      eventbridge::put_targets(f.client, {"r", "{}", std::nullopt}, {{"q", "arn:q"}, {"f", "arn:f"}}));
  EXPECT_EQ(r ? "" : r.error(),
            "eventbridge put_targets failed: 1 of 2 targets rejected (q: ValidationException)");
}

TEST(EventBridge, RuleThenTargets) {
  // sent lists the expected actions in order, as Fixture::targets() returns them.
  struct Case {
    std::string label;
    std::vector<ScriptedTransport::Reply> replies;
    std::vector<eventbridge::Target> targets;
    std::vector<std::string> sent;
    std::string result;
  };
  // The rule has to exist before targets are attached, so a refused PutRule must end the
  // operation. The script then holds just one reply, but it repeats, so a PutTargets sent by
  // mistake would still be recorded and make the comparison of sent fail. Without targets there is
  // nothing to attach, and the second request is left out.
  const std::vector<Case> cases = {
      {"rule and targets",
       {answer(200, R"({"RuleArn":"arn"})"), answer(200, R"({"FailedEntryCount":0})")},
       {{"t", "arn:t"}},
       {"AWSEvents.PutRule", "AWSEvents.PutTargets"},
       "ok"},
      {"no targets: no PutTargets", {answer(200, "{}")}, {}, {"AWSEvents.PutRule"}, "ok"},
      {"rule refused: no PutTargets",
       {json_error(400, "ValidationException", "bad pattern")},
       {{"t", "arn:t"}},
       {"AWSEvents.PutRule"},
       "eventbridge put_rule failed: service error"},
      {"targets refused",
       {answer(200, "{}"), json_error(400, "ValidationException", "FIFO")},
       {{"t", "arn:t"}},
       {"AWSEvents.PutRule", "AWSEvents.PutTargets"},
       "eventbridge put_targets failed: service error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f(c.replies);
    // put_event_rule() makes both calls, and the error text names the one that failed.
    auto r = run_sync(
        eventbridge::put_event_rule(f.client, {"r", R"({"source":["s"]})", std::nullopt}, c.targets));
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.result);
    EXPECT_EQ(f.targets(), c.sent);
  }
}

// --- Lambda ---------------------------------------------------------------------------------------------

TEST(Lambda, CreateFunctionAnswers) {
  // result is the ARN on success and the error text otherwise.
  struct Case {
    std::string label;
    HttpResponse response;
    std::string result;
  };
  // A function still in state Pending counts as created; waiting for it is the job of
  // wait_until_active(). Unlike an event bus, a function that exists already is an error here.
  const std::vector<Case> cases = {
      {"arn",
       answer(201, R"({"FunctionName":"f","FunctionArn":"arn:aws:lambda:us-east-1:000000000000:function:f",)"
                   R"("State":"Pending"})"),
       "arn:aws:lambda:us-east-1:000000000000:function:f"},
      {"no arn", answer(201, R"({"FunctionName":"f"})"),
       "lambda create_function response missing function_arn"},
      {"unreadable", answer(201, "<"), "lambda create_function failed: response error"},
      {"exists",
       answer(409, R"({"Type":"User","message":"Function already exist: f"})",
              {{"x-amzn-ErrorType", "ResourceConflictException"}}),
       "lambda create_function failed: service error"},
  };
  for (const auto& c : cases) {
    Fixture f({c.response});
    auto r = run_sync(lambda::create_function(f.client, {"f", "python3.12", "h", "role", "zip", {}}));
    EXPECT_EQ(r ? r.value() : r.error(), c.result) << c.label;
  }
}

// An answer to GetFunction, with the state nested under "Configuration". StateReason is left out
// when no reason is given, so that the fallback text can be tested.
HttpResponse state(std::string s, std::optional<std::string> reason = std::nullopt) {
  boost::json::object config{{"FunctionName", "f"}, {"State", s}};
  if (reason) config["StateReason"] = *reason;
  return answer(200, boost::json::serialize(boost::json::object{{"Configuration", config}}));
}

// Runs the polling loop against scripted states, with a short interval so that several polls take
// little time.
TEST(Lambda, WaitUntilActive) {
  struct Case {
    std::string label;
    std::vector<ScriptedTransport::Reply> replies;
    std::string result;
    std::vector<std::string> transient;
    // Zero means that the number of polls is not checked, because it depends on timing. It also
    // selects the short limit below.
    std::size_t requests;
  };
  // Failed is the one state that ends the wait early with an error; unknown states and answers
  // without a state are polled again. A 404 and an unreadable answer are reported through
  // on_transient_error as "service error" and "response error", in that order, and do not end the
  // wait either. The 404 is not retried inside the call, so that case needs exactly three
  // requests.
  const std::vector<Case> cases = {
      {"active at once", {state("Active")}, "ok", {}, 1},
      {"pending, then active", {state("Pending"), state("Pending"), state("Active")}, "ok", {}, 3},
      {"other states and odd answers are waited out",
       {state("Inactive"), state("ActiveNonInvocable"), state("SomethingNew"), answer(200, "{}"),
        answer(200, R"({"Configuration":{}})"), state("Active")},
       "ok",
       {},
       6},
      {"failed with a reason",
       {state("Pending"), state("Failed", "Code could not be unzipped")},
       "lambda f entered Failed state: Code could not be unzipped",
       {},
       2},
      {"failed without a reason",
       {state("Failed")},
       "lambda f entered Failed state: no state_reason from get_function",
       {},
       1},
      {"a failed GetFunction is logged and waited out",
       {json_error(404, "ResourceNotFoundException", "not yet"), answer(200, "garbage"), state("Active")},
       "ok",
       {"service error", "response error"},
       3},
      {"pending for good", {state("Pending")}, "lambda f did not become active within 60ms", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f(c.replies);
    std::vector<std::string> transient;
    lambda::WaitOptions options;
    // The text expected for "pending for good" contains this value, so the two have to be changed
    // together.
    options.limit = 60ms;
    options.poll_interval = 5ms;
    // Cases that should finish by themselves get a generous limit, so a slow machine cannot make
    // them run into it.
    if (c.requests != 0) options.limit = 10s;
    // Captures the local vector by reference, which is fine because run_sync() returns only after
    // the wait has ended.
    options.on_transient_error = [&](const std::string& e) { transient.push_back(e); };
    auto r = run_sync(lambda::wait_until_active(f.client, "f", options));
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.result);
    EXPECT_EQ(transient, c.transient);
    if (c.requests) {
      EXPECT_EQ(f.transport->requests.size(), c.requests);
    }
    // Polling must ask for the same function on each round.
    for (const auto& req : f.transport->requests) EXPECT_EQ(req.target(), "/2015-03-31/functions/f");
  }
}

// The limit is looked at before each request, so a slow GetFunction already sent is awaited to its end and
// its answer still counts.
TEST(Lambda, TheLimitIsCheckedBeforeEachPoll) {
  // The sleep happens inside send(), on the one thread that runs the io_context. When the answer
  // arrives, 80 ms have passed and the 50 ms limit is already exceeded.
  Fixture f({std::function<HttpResponse(const HttpRequest&)>([](const HttpRequest&) {
    std::this_thread::sleep_for(80ms);  // longer than the limit
    return state("Active");
  })});
  lambda::WaitOptions options;
  options.limit = 50ms;
  options.poll_interval = 5ms;
  // The first check of the limit takes place before the request, when hardly any time has passed,
  // so the request goes out and its Active answer ends the wait with success.
  auto r = run_sync(lambda::wait_until_active(f.client, "f", options));
  EXPECT_TRUE(r) << r.error();
}

}  // namespace
