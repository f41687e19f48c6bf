/*
 * Turns calls on a Docker client into Engine API requests over one endpoint and turns the answers
 * into plain structs or streams. Versioned requests first get their "/vX.Y" prefix from
 * api_version(), which pings the daemon once and keeps the outcome, then go through Impl::call()
 * for a gathered answer or Impl::stream() for one read in pieces. Both cut their timeout to the
 * shared end set by end_requests_within(). JsonMessageStream and LogStream own an open body and a
 * decoder, and read more bytes only when the decoder has nothing ready. Failures found here are
 * thrown as DockerError, with status 0 when no HTTP error status is behind them.
 */
#include "kelvo/platform/docker/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <mutex>

#include "kelvo/platform/runtime.hpp"
#include "transport.hpp"

namespace kelvo::docker {

namespace json = boost::json;
using detail::http::verb;

namespace {

// `what` names the request in the error text. A body that does not parse and one that parses to
// something other than an object both end in a DockerError of status 0, so callers can use the
// result without further checks.
json::object parse_object(std::string_view body, std::string_view what) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  if (ec || !v.is_object()) {
    throw DockerError(0, fmt::format("undecodable answer from Docker to {}: {}", what,
                                     ec ? ec.message() : std::string("not a JSON object")));
  }
  // The object is a part of the local `v`, which a plain return would copy; the move hands its
  // contents over instead.
  return std::move(v.as_object());
}

// A member that is absent, null or of another type reads as the empty string. Callers that cannot
// do without the value test for empty, as create_container() and create_exec() do with "Id".
std::string str_member(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key); v != nullptr && v->is_string()) return std::string(v->as_string());
  return {};
}

// The pointer leads into `o` itself, so it holds only as long as `o` is neither moved from nor
// changed. Null stands for absent as well as for a JSON null, which Docker writes for many empty
// members.
const json::object* obj_member(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key); v != nullptr && v->is_object()) return &v->as_object();
  return nullptr;
}

// The parser picks the number kind from the text, so all three kinds are accepted. Anything that
// is not a number reads as 0; a caller for whom 0 and "absent" differ has to look at the member
// first, as inspect_exec() does.
std::int64_t int_member(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key); v != nullptr) {
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
    if (v->is_double()) return static_cast<std::int64_t>(v->as_double());
  }
  return 0;
}

// A null or missing label object gives an empty map, and a label whose value is not a string is
// left out.
std::map<std::string, std::string> labels_of(const json::object& o, std::string_view key) {
  std::map<std::string, std::string> out;
  if (auto* l = obj_member(o, key)) {
    for (const auto& kv : *l) {
      if (kv.value().is_string()) out.emplace(std::string(kv.key()), std::string(kv.value().as_string()));
    }
  }
  return out;
}

// Request targets are put together outside the coroutines (g++ 12 mishandles braced lists of literals
// inside them).
QueryParams one(std::string_view name, std::string_view value) {
  QueryParams q;
  q.emplace_back(std::string(name), std::string(value));
  return q;
}

// The segments are wrapped as views that live only for this call, which is enough because
// request_target() has built its own string by the time it returns. Any argument that converts to
// std::string_view will do.
template <class... S>
std::string path(S&&... segments) {
  return request_target({std::string_view(segments)...});
}
template <class... S>
std::string path_q(const QueryParams& query, S&&... segments) {
  return request_target({std::string_view(segments)...}, query);
}

// Builds the JSON object of string arrays that the list endpoints expect: a key "label" with the
// values "a=1" and "b" becomes {"label":["a=1","b"]}. Callers leave the parameter out when there
// are no filters.
std::string filters_json(const Filters& filters) {
  json::object o;
  for (const auto& [k, vs] : filters) {
    json::array a;
    for (const auto& v : vs) a.emplace_back(v);
    o[k] = std::move(a);
  }
  return json::serialize(o);
}

// Takes the inspect answer by value, picks out the common fields and then keeps the whole answer
// in `raw` for anything else a caller needs. Missing members leave the fields at their defaults.
ContainerInfo container_info(json::object raw) {
  ContainerInfo c;
  c.id = str_member(raw, "Id");
  c.name = str_member(raw, "Name");
  // Docker reports the name with a leading slash: "/web" becomes "web".
  if (!c.name.empty() && c.name.front() == '/') c.name.erase(0, 1);
  if (auto* st = obj_member(raw, "State")) {
    c.status = str_member(*st, "Status");
    if (auto* r = st->if_contains("Running"); r != nullptr && r->is_bool()) c.running = r->as_bool();
    c.exit_code = int_member(*st, "ExitCode");
    c.error = str_member(*st, "Error");
    if (auto* h = obj_member(*st, "Health")) c.health = str_member(*h, "Status");
  }
  if (auto* ns = obj_member(raw, "NetworkSettings")) {
    if (auto* ports = obj_member(*ns, "Ports")) {
      for (const auto& kv : *ports) {
        // The entry is made before the value is looked at, so a port that is exposed but not
        // published (its value is null) still appears in the map, with an empty list. A caller can
        // thus tell "not published" from "not exposed".
        auto& list = c.ports[std::string(kv.key())];
        if (!kv.value().is_array()) continue;
        for (const auto& b : kv.value().as_array()) {
          if (!b.is_object()) continue;
          PortMapping m;
          m.host_ip = str_member(b.as_object(), "HostIp");
          auto port = str_member(b.as_object(), "HostPort");
          unsigned long n = 0;
          for (char ch : port)
            n = (ch >= '0' && ch <= '9') ? n * 10 + static_cast<unsigned long>(ch - '0') : 0;
          // A binding without a usable port number is left out: an empty HostPort gives 0, and
          // "70000" lies above 65535, which the cast to 16 bits would otherwise turn into another
          // port.
          if (n == 0 || n > 65535) continue;
          m.host_port = static_cast<std::uint16_t>(n);
          list.push_back(std::move(m));
        }
      }
    }
  }
  // Must stay last: `st`, `ns` and `ports` above point into `raw`, and moving it away earlier
  // would leave them reading an emptied object.
  c.raw = std::move(raw);
  return c;
}

NetworkInfo network_info(json::object raw) {
  NetworkInfo n;
  n.id = str_member(raw, "Id");
  n.name = str_member(raw, "Name");
  n.driver = str_member(raw, "Driver");
  n.labels = labels_of(raw, "Labels");
  n.raw = std::move(raw);
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

struct DockerClient::Impl {
  // The pattern for each request. Methods copy it and change the timeout on the copy, so a longer
  // or shorter limit for one request does not leak into the next.
  detail::TransportConfig config;
  ClientOptions options;
  // Guards version, ping_deadline, ping_failure, requests_end and requests_end_text. No stretch
  // that holds it contains a co_await: a coroutine suspended with it held would block other
  // threads and might resume on a thread that does not own the mutex.
  std::mutex mutex;
  std::optional<std::string> version;
  // When the ping under way must have its answer (set by the first ping, cleared when one is answered).
  std::optional<std::chrono::steady_clock::time_point> ping_deadline;
  // The error of a ping that got no answer; every later request fails with it.
  std::optional<std::string> ping_failure;
  // One ping at a time: a request that comes while one is under way takes its answer.
  rt::AsyncMutex ping_turn;
  // Set by end_requests_within: when every request must have ended, and the text of one cut there.
  std::optional<std::chrono::steady_clock::time_point> requests_end;
  // Written together with requests_end under the mutex, so that the time and the text that
  // explains it belong to the same call of end_requests_within().
  std::string requests_end_text;

  // `c` bounded by the end of requests, when one is set: a request that would last longer is cut there, one
  // that begins after it fails at once.
  detail::TransportConfig bounded(detail::TransportConfig c) {
    std::lock_guard lock(mutex);
    if (!requests_end) return c;
    // Rounded up, so that a remaining 0.4 ms counts as 1 ms and not as already over. With 3 s left
    // and a timeout of 60 s the request gets 3 s and the text of the shared end; with 90 s left it
    // keeps its own 60 s and its own text.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*requests_end - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) throw DockerError(0, requests_end_text);
    if (left < c.timeout) {
      c.timeout = left;
      c.timeout_text = requests_end_text;
    }
    return c;
  }

  // The shorter of the two limits: a ping timeout of 10 s under a request timeout of 5 s gives 5
  // s.
  std::chrono::milliseconds ping_limit() const {
    return std::min(options.ping_timeout, options.request_timeout);
  }

  // GET /_ping bounded by `limit`, failing with the daemon's "did not answer" text when the time runs out.
  awaitable<detail::Response> ping(std::chrono::milliseconds limit) {
    detail::Request r;
    r.target = "/_ping";
    auto c = config;
    c.timeout = limit;
    // The text names the whole ping limit and not `limit`, which may be just the rest of it. A
    // request that takes over with 2 s of 10 s left still reports 10 s, the time the daemon has
    // really had.
    c.timeout_text = fmt::format("Docker daemon at {} did not answer within {}", config.endpoint.display(),
                                 detail::format_duration(ping_limit()));
    auto res = co_await detail::exchange(c, std::move(r));
    // An error status shows that a daemon is there. api_version() relies on the non-zero status
    // here to tell this from a daemon that gave no answer.
    if (res.status >= 400) throw DockerError(res.status, http_error_text(res.status, res.body, res.reason));
    co_return res;
  }

  // Gives for instance "/v1.44", put before a target such as "/containers/create". The first
  // versioned request therefore brings the ping with it, and a failed ping surfaces as the failure
  // of that request.
  awaitable<std::string> prefix(DockerClient& self) { co_return "/v" + co_await self.api_version(); }

  // A versioned request; a status of 400 or more throws.
  awaitable<detail::Response> call(DockerClient& self, verb method, std::string target, std::string body = {},
                                   std::string content_type = {}) {
    detail::Request r;
    r.method = method;
    r.target = co_await prefix(self) + target;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    // bounded() runs after the prefix is known, so the time a first ping has used is already taken
    // off what is left until the shared end. Calling it earlier would let the request run past
    // that end.
    auto res = co_await detail::exchange(bounded(config), std::move(r));
    if (res.status >= 400) throw DockerError(res.status, http_error_text(res.status, res.body, res.reason));
    co_return res;
  }

  // The streaming counterpart of call(): same prefix and same bound, but the body is handed out as
  // a stream for the caller to read, where call() returns it complete.
  awaitable<std::unique_ptr<detail::BodyStream>> stream(DockerClient& self, verb method, std::string target,
                                                        std::string body = {},
                                                        std::string content_type = {}) {
    detail::Request r;
    r.method = method;
    r.target = co_await prefix(self) + target;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    co_return co_await detail::open_stream(bounded(config), std::move(r));
  }
};

// ---------------------------------------------------------------------------------------------------------

struct JsonMessageStream::Impl {
  std::unique_ptr<detail::BodyStream> body;
  JsonStreamDecoder decoder;
  bool ended = false;
};

// The special members are defined here, and not in the class, because std::unique_ptr needs the
// complete Impl to destroy it, and Impl is complete only in this source file.
JsonMessageStream::JsonMessageStream() = default;
JsonMessageStream::JsonMessageStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JsonMessageStream::JsonMessageStream(JsonMessageStream&&) noexcept = default;
JsonMessageStream& JsonMessageStream::operator=(JsonMessageStream&&) noexcept = default;
JsonMessageStream::~JsonMessageStream() = default;

// Yields the next message, or nothing at the end, on a default-made stream or on a moved-from one.
// One piece of the body may hold several messages or part of one, so the decoder is emptied before
// more is read.
awaitable<std::optional<json::object>> JsonMessageStream::next() {
  if (!impl_) co_return std::nullopt;
  auto& im = *impl_;
  while (true) {
    if (auto v = im.decoder.next()) {
      if (!v->is_object()) throw DockerError(0, "undecodable message in Docker stream: not a JSON object");
      co_return std::move(v->as_object());
    }
    if (im.ended) co_return std::nullopt;
    // Stands outside the try block so that an error of the transport reaches the caller unchanged;
    // only the decoder's errors are rewrapped as DockerError.
    auto piece = co_await im.body->read_some();
    try {
      if (piece) {
        im.decoder.feed(*piece);
      } else {
        // Set before finish(), which throws when the body stopped in the middle of a value. A
        // caller that calls next() again after that error then gets the end of the stream instead
        // of another read on a finished body.
        im.ended = true;
        im.decoder.finish();
      }
    } catch (const std::runtime_error& e) {
      throw DockerError(0, e.what());
    }
  }
}

void JsonMessageStream::close() noexcept {
  if (impl_ && impl_->body) impl_->body->close();
}

// Docker reports a failed pull or build inside the stream, after the HTTP status has already said
// success. The message in errorDetail is preferred, then the plain "error" string; a progress
// message has neither and yields nothing.
std::optional<std::string> stream_error_message(const json::object& message) {
  if (auto* d = message.if_contains("errorDetail"); d != nullptr && d->is_object()) {
    if (auto* m = d->as_object().if_contains("message"); m != nullptr && m->is_string()) {
      return std::string(m->as_string());
    }
  }
  if (auto* e = message.if_contains("error"); e != nullptr && e->is_string())
    return std::string(e->as_string());
  return std::nullopt;
}

std::string stream_error_text(std::string_view message) {
  return fmt::format("Docker stream error: {}", message);
}

struct LogStream::Impl {
  std::unique_ptr<detail::BodyStream> body;
  LogFrameDecoder decoder;
  bool ended = false;
};

LogStream::LogStream() = default;
LogStream::LogStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LogStream::LogStream(LogStream&&) noexcept = default;
LogStream& LogStream::operator=(LogStream&&) noexcept = default;
LogStream::~LogStream() = default;

// Works like JsonMessageStream::next(), with log frames in place of JSON values: frames already
// decoded go out first, and a piece that completes no frame just makes the loop read again.
awaitable<std::optional<LogFrame>> LogStream::next() {
  if (!impl_) co_return std::nullopt;
  auto& im = *impl_;
  while (true) {
    if (auto f = im.decoder.next()) co_return f;
    if (im.ended) co_return std::nullopt;
    auto piece = co_await im.body->read_some();
    if (!piece) {
      im.ended = true;
      continue;
    }
    try {
      im.decoder.feed(*piece);
    } catch (const std::runtime_error& e) {
      throw DockerError(0, e.what());
    }
  }
}

void LogStream::close() noexcept {
  if (impl_ && impl_->body) impl_->body->close();
}

// ---------------------------------------------------------------------------------------------------------

Result<std::shared_ptr<DockerClient>> DockerClient::create(Endpoint endpoint, ClientOptions options) {
  auto impl = std::make_unique<Impl>();
  // Taken before `options` is moved into the Impl further down. The endpoint is likewise moved
  // only after the TLS step, whose error text still needs it. Nothing here contacts the daemon.
  impl->config.timeout = options.request_timeout;
  if (endpoint.kind == Endpoint::Kind::Tcp && endpoint.tls) {
    // The daemon's CA alone when one is given, else the system's roots; the client certificate when given.
    tls::ClientOptions o;
    if (!endpoint.tls->ca_file.empty()) o.ca_file = endpoint.tls->ca_file;
    o.require_system_roots = true;
    if (!endpoint.tls->cert_file.empty()) o.certificate_chain_file = endpoint.tls->cert_file;
    if (!endpoint.tls->key_file.empty()) o.private_key_file = endpoint.tls->key_file;
    auto ctx = tls::ClientContext::create(o);
    if (!ctx)
      return make_error(
          fmt::format("cannot set up TLS for Docker at {}: {}", endpoint.display(), ctx.error()));
    impl->config.tls = std::move(*ctx);
  }
  impl->config.endpoint = std::move(endpoint);
  impl->options = std::move(options);
  return std::shared_ptr<DockerClient>(new DockerClient(std::move(impl)));
}

Result<std::shared_ptr<DockerClient>> DockerClient::from_env(ClientOptions options) {
  auto ep = endpoint_from_env();
  if (!ep) return make_error(ep.error());
  return create(std::move(*ep), std::move(options));
}

DockerClient::DockerClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DockerClient::~DockerClient() = default;

const Endpoint& DockerClient::endpoint() const noexcept {
  return impl_->config.endpoint;
}
// The end can only come nearer: after a call with 30 s, one with 5 s takes effect, while a later
// one with 60 s changes nothing. Requests that have already begun keep the limit they started
// with, because bounded() reads the end once per request.
void DockerClient::end_requests_within(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::lock_guard lock(impl_->mutex);
  if (impl_->requests_end && *impl_->requests_end <= end) return;
  impl_->requests_end = end;
  impl_->requests_end_text = fmt::format("Docker daemon at {} did not answer within {}",
                                         impl_->config.endpoint.display(), detail::format_duration(limit));
}

const ClientOptions& DockerClient::options() const noexcept {
  return impl_->options;
}

// Asks the daemon on each call and leaves the stored version and the stored failure alone, so it
// can be used to look at a daemon again after api_version() has settled on a failure. Yields
// nothing when the answer carries no Api-Version header.
awaitable<std::optional<std::string>> DockerClient::ping() {
  auto res = co_await impl_->ping(impl_->ping_limit());
  auto it = res.headers.find("Api-Version");
  if (it == res.headers.end()) co_return std::nullopt;
  co_return std::string(it->value());
}

// Settles the version once for all requests. There are three lasting states: a known version, a
// kept failure, or neither, in which case this call pings. Both kept states are returned or thrown
// at once, without waiting for a turn.
awaitable<std::string> DockerClient::api_version() {
  using steady = std::chrono::steady_clock;
  auto& im = *impl_;
  steady::time_point deadline;
  {
    std::lock_guard lock(im.mutex);
    if (im.version) co_return *im.version;
    if (im.ping_failure) throw DockerError(0, *im.ping_failure);
    // The deadline is fixed before the wait for the turn, so requests that queue up share the
    // first one's limit. Ten requests to a dead daemon then fail after about one ping limit, not
    // after ten in a row.
    if (!im.ping_deadline) im.ping_deadline = steady::now() + im.ping_limit();
  }
  // Held until this coroutine ends, which keeps the pings one at a time. What was read before the
  // wait may be out of date by now, so version and failure are looked at again: a request that
  // waited behind a successful ping returns its version here.
  auto turn = co_await im.ping_turn.lock();
  {
    std::lock_guard lock(im.mutex);
    if (im.version) co_return *im.version;
    if (im.ping_failure) throw DockerError(0, *im.ping_failure);
    // The ping before this one was cancelled, or answered with an error: this one has a whole limit.
    if (!im.ping_deadline) im.ping_deadline = steady::now() + im.ping_limit();
    deadline = *im.ping_deadline;
  }
  const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()),
                             std::chrono::milliseconds(0));
  std::optional<detail::Response> res;
  // The error is carried out of the handler because C++ allows no co_await inside a catch block,
  // and the cancellation state asked for below needs one.
  std::optional<DockerError> failure;
  try {
    res = co_await im.ping(left);
  } catch (const DockerError& e) {
    failure = e;
  } catch (...) {
    // Cancelled: the wait says nothing about the daemon, and a later ping gets a whole limit again.
    std::lock_guard lock(im.mutex);
    im.ping_deadline.reset();
    throw;
  }
  if (failure) {
    // A ping ended by the caller's cancellation says nothing about the daemon either (the transport reports
    // the aborted read as an error of its own): it is not kept, and a later ping gets a whole limit again.
    const auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
    std::lock_guard lock(im.mutex);
    if (im.version) co_return *im.version;  // another ping got through meanwhile
    if (cancelled != boost::asio::cancellation_type::none) {
      im.ping_deadline.reset();
      throw *failure;
    }
    // Status 0 means no answer came: the text is kept, and later requests fail at once with it
    // instead of each waiting a whole limit. An HTTP error such as 500 is thrown to this caller
    // but not kept.
    if (failure->status() == 0) {
      if (!im.ping_failure) im.ping_failure = failure->what();
      throw DockerError(0, *im.ping_failure);
    }
    im.ping_deadline.reset();  // the daemon answered: the next request pings afresh
    throw *failure;
  }
  std::optional<std::string_view> announced;
  if (auto it = res->headers.find("Api-Version"); it != res->headers.end()) announced = it->value();
  // The lower of both sides wins: a client maximum of 1.52 and an announced 1.44 give 1.44.
  // Without the header the fallback 1.24 is compared in its place. `announced` is a view into the
  // headers of `res`, which outlives this use.
  auto v = negotiate_api_version(im.options.api_version, announced);
  std::lock_guard lock(im.mutex);
  if (!im.version) im.version = v;
  im.ping_deadline.reset();
  co_return *im.version;
}

awaitable<VersionInfo> DockerClient::version() {
  auto res = co_await impl_->call(*this, verb::get, "/version");
  auto o = parse_object(res.body, "version");
  co_return VersionInfo{str_member(o, "Version"), str_member(o, "ApiVersion"), str_member(o, "MinAPIVersion"),
                        str_member(o, "Os"), str_member(o, "Arch")};
}

// Images
// -----------------------------------------------------------------------------------------------------

awaitable<std::optional<json::object>> DockerClient::inspect_image(std::string_view reference) {
  try {
    auto res = co_await impl_->call(*this, verb::get, path("images", reference, "json"));
    co_return parse_object(res.body, "image inspect");
  } catch (const DockerError& e) {
    if (!e.not_found()) throw;
  }
  co_return std::nullopt;
}

// Returns as soon as the stream is open, which does not mean that the image is there. The caller
// has to read the messages and check them with stream_error_message(), as pull_image_to_end()
// does.
awaitable<JsonMessageStream> DockerClient::create_image(const ImageCreateOptions& options) {
  QueryParams q = one("fromImage", options.from_image);
  if (options.tag) q.emplace_back("tag", *options.tag);
  if (options.platform) q.emplace_back("platform", *options.platform);
  auto impl = std::make_unique<JsonMessageStream::Impl>();
  impl->body = co_await impl_->stream(*this, verb::post, path_q(q, "images", "create"));
  co_return JsonMessageStream(std::move(impl));
}

awaitable<JsonMessageStream> DockerClient::pull_image(std::string_view reference,
                                                      std::optional<std::string> platform) {
  ImageCreateOptions o;
  o.from_image = std::string(reference);
  // parse_image_reference() fills in "latest" by itself, so its tag cannot show whether one was
  // given; comparing the repository with the whole reference can. "redis" and "registry:5000/app"
  // equal their repository and get the tag, while "redis:7" does not and is sent as it stands.
  auto parsed = parse_image_reference(reference);
  // A reference that names neither tag nor digest means :latest; the daemon would otherwise pull every tag.
  if (parsed.digest.empty() && parsed.repository == reference) o.tag = "latest";
  o.platform = std::move(platform);
  // Awaited here and not passed on, because create_image() takes the options by reference and `o`
  // has to live until that coroutine is done.
  co_return co_await create_image(o);
}

awaitable<void> DockerClient::pull_image_to_end(std::string_view reference,
                                                std::optional<std::string> platform) {
  auto s = co_await pull_image(reference, std::move(platform));
  // Stops at the first error message and throws it; without this check a failed pull would look
  // like a finished one.
  while (auto m = co_await s.next()) {
    if (auto err = stream_error_message(*m)) throw DockerError(0, stream_error_text(*err));
  }
}

// `context_tar` is the build context as a finished tar archive and becomes the request body. The
// stream that comes back reports a failed step as a message, just like a pull.
awaitable<JsonMessageStream> DockerClient::build_image(const BuildOptions& options, std::string context_tar) {
  QueryParams q = one("dockerfile", options.dockerfile);
  // Each tag is a "t" parameter of its own, while labels and build arguments travel as one JSON
  // object each.
  for (const auto& t : options.tags) q.emplace_back("t", t);
  // Written even when false, because the daemon takes a missing "rm" as true.
  q.emplace_back("rm", options.rm ? "true" : "false");
  if (options.forcerm) q.emplace_back("forcerm", "true");
  if (options.no_cache) q.emplace_back("nocache", "true");
  if (options.platform) q.emplace_back("platform", *options.platform);
  if (!options.labels.empty()) {
    json::object l;
    for (const auto& [k, v] : options.labels) l[k] = v;
    q.emplace_back("labels", json::serialize(l));
  }
  if (!options.build_args.empty()) {
    json::object a;
    for (const auto& [k, v] : options.build_args) a[k] = v;
    q.emplace_back("buildargs", json::serialize(a));
  }
  auto impl = std::make_unique<JsonMessageStream::Impl>();
  impl->body = co_await impl_->stream(*this, verb::post, path_q(q, "build"), std::move(context_tar),
                                      "application/x-tar");
  co_return JsonMessageStream(std::move(impl));
}

// True when the daemon removed the image, false when it did not know it; other errors, such as a
// conflict with a container that uses the image, are thrown on.
awaitable<bool> DockerClient::remove_image(std::string_view reference, bool force) {
  try {
    co_await impl_->call(*this, verb::delete_,
                         path_q(one("force", force ? "true" : "false"), "images", reference));
    co_return true;
  } catch (const DockerError& e) {
    if (!e.not_found()) throw;
  }
  co_return false;
}

// Containers
// -------------------------------------------------------------------------------------------------

awaitable<CreatedContainer> DockerClient::create_container(const ContainerCreateOptions& options,
                                                           const json::object& body) {
  // A bad name is refused before anything is sent, so the error names the rule and no ping is
  // spent on it.
  QueryParams q;
  if (options.name) {
    if (auto ok = check_object_name("container", *options.name); !ok) throw DockerError(0, ok.error());
    q.emplace_back("name", *options.name);
  }
  if (options.platform) q.emplace_back("platform", *options.platform);
  auto res =
      co_await impl_->call(*this, verb::post, path_q(q, "containers", "create"), json::serialize(body));
  auto o = parse_object(res.body, "container create");
  CreatedContainer c;
  c.id = str_member(o, "Id");
  if (auto* w = o.if_contains("Warnings"); w != nullptr && w->is_array()) {
    for (const auto& x : w->as_array()) {
      if (x.is_string()) c.warnings.emplace_back(x.as_string());
    }
  }
  // The id is all a caller has to start or remove the container with, so an answer without one is
  // an error even though the status said success.
  if (c.id.empty()) throw DockerError(0, "undecodable answer from Docker to container create: no Id");
  co_return c;
}

// As with the other methods here, the coroutine keeps a view of the id, not a copy: the text
// behind it must live until the awaitable has finished.
awaitable<void> DockerClient::start_container(std::string_view id) {
  co_await impl_->call(*this, verb::post, path("containers", id, "start"));
}

awaitable<void> DockerClient::stop_container(std::string_view id, std::optional<int> timeout_seconds) {
  QueryParams q;
  if (timeout_seconds) q.emplace_back("t", std::to_string(*timeout_seconds));
  // Without a positive grace time the usual request timeout is enough. A given zero or negative
  // value is still sent as "t", but adds nothing to the wait.
  if (!timeout_seconds || *timeout_seconds <= 0) {
    co_await impl_->call(*this, verb::post, path_q(q, "containers", id, "stop"));
    co_return;
  }
  // The daemon answers only after the grace time: the request may take that long on top of the timeout.
  detail::Request r;
  r.method = verb::post;
  r.target = co_await impl_->prefix(*this) + path_q(q, "containers", id, "stop");
  auto config = impl_->config;
  // A grace time of 30 s on a request timeout of 60 s lets this request take 90 s. call() has no
  // way to pass such a limit, hence the request made by hand; bounded() still cuts it at the
  // shared end.
  config.timeout += std::chrono::seconds(*timeout_seconds);
  auto res = co_await detail::exchange(impl_->bounded(std::move(config)), std::move(r));
  if (res.status >= 400) throw DockerError(res.status, http_error_text(res.status, res.body, res.reason));
}

awaitable<void> DockerClient::kill_container(std::string_view id, std::optional<std::string> signal) {
  QueryParams q;
  if (signal) q.emplace_back("signal", *signal);
  co_await impl_->call(*this, verb::post, path_q(q, "containers", id, "kill"));
}

awaitable<void> DockerClient::remove_container(std::string_view id, bool force, bool remove_volumes) {
  QueryParams q = one("v", remove_volumes ? "true" : "false");
  q.emplace_back("force", force ? "true" : "false");
  q.emplace_back("link", "false");
  co_await remove_container(id, q);
}

awaitable<void> DockerClient::remove_container(std::string_view id, const QueryParams& query) {
  co_await impl_->call(*this, verb::delete_, path_q(query, "containers", id));
}

awaitable<ContainerInfo> DockerClient::inspect_container(std::string_view id) {
  auto res = co_await impl_->call(*this, verb::get, path("containers", id, "json"));
  co_return container_info(parse_object(res.body, "container inspect"));
}

// `raw` must fit the container: one with a terminal sends its output without frame headers, and
// the framed decoder would take the first eight bytes of text for a header.
awaitable<LogStream> DockerClient::logs(std::string_view id, const LogsOptions& o) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  QueryParams q = one("follow", b(o.follow));
  q.emplace_back("stdout", b(o.stdout_stream));
  q.emplace_back("stderr", b(o.stderr_stream));
  q.emplace_back("since", std::to_string(o.since));
  q.emplace_back("until", std::to_string(o.until));
  q.emplace_back("timestamps", b(o.timestamps));
  q.emplace_back("tail", o.tail);
  auto impl = std::make_unique<LogStream::Impl>();
  impl->decoder = LogFrameDecoder(o.raw);
  impl->body = co_await impl_->stream(*this, verb::get, path_q(q, "containers", id, "logs"));
  co_return LogStream(std::move(impl));
}

// The body arrives once the container has met the condition, so it is opened as a stream and read
// to its end. An "Error" object with a message is thrown; otherwise the container's exit code is
// the result.
awaitable<std::int64_t> DockerClient::wait_container(std::string_view id, std::string_view condition) {
  auto s = co_await impl_->stream(*this, verb::post,
                                  path_q(one("condition", condition), "containers", id, "wait"));
  auto body = co_await s->read_rest();
  auto o = parse_object(body, "container wait");
  if (auto* e = obj_member(o, "Error")) {
    if (auto m = str_member(*e, "Message"); !m.empty())
      throw DockerError(0, "waiting for the container: " + m);
  }
  co_return int_member(o, "StatusCode");
}

awaitable<void> DockerClient::put_archive(std::string_view id, std::string_view path, std::string tar) {
  // The parameter `path` hides the helper of the same name in this method, so the target has to be
  // built with path_q().
  co_await impl_->call(*this, verb::put, path_q(one("path", path), "containers", id, "archive"),
                       std::move(tar), "application/x-tar");
}

awaitable<std::vector<ContainerSummary>> DockerClient::list_containers(const Filters& filters, bool all) {
  QueryParams q = one("all", all ? "true" : "false");
  if (!filters.empty()) q.emplace_back("filters", filters_json(filters));
  auto res = co_await impl_->call(*this, verb::get, path_q(q, "containers", "json"));
  boost::system::error_code ec;
  auto v = json::parse(res.body, ec);
  // The answer is an array, which parse_object() would refuse, so it is parsed and checked here.
  // Entries that are not objects are skipped.
  if (ec || !v.is_array()) throw DockerError(0, "undecodable answer from Docker to container list");
  std::vector<ContainerSummary> out;
  for (const auto& x : v.as_array()) {
    if (!x.is_object()) continue;
    const auto& o = x.as_object();
    ContainerSummary s;
    s.id = str_member(o, "Id");
    s.image = str_member(o, "Image");
    s.state = str_member(o, "State");
    s.labels = labels_of(o, "Labels");
    if (auto* n = o.if_contains("Names"); n != nullptr && n->is_array()) {
      for (const auto& name : n->as_array()) {
        if (!name.is_string()) continue;
        std::string t(name.as_string());
        if (!t.empty() && t.front() == '/') t.erase(0, 1);
        s.names.push_back(std::move(t));
      }
    }
    out.push_back(std::move(s));
  }
  co_return out;
}

// Exec
// -------------------------------------------------------------------------------------------------------

awaitable<std::string> DockerClient::create_exec(std::string_view container_id, const ExecOptions& options) {
  // No terminal and no input: start_exec() depends on "Tty" being false, since the output then
  // comes in the framed form that its default decoder reads.
  json::object body;
  body["AttachStdout"] = options.attach_stdout;
  body["AttachStderr"] = options.attach_stderr;
  body["AttachStdin"] = false;
  body["Tty"] = false;
  json::array cmd;
  for (const auto& c : options.cmd) cmd.emplace_back(c);
  body["Cmd"] = std::move(cmd);
  // Env, User and WorkingDir are left out when empty, so that the container's own settings apply
  // to the command.
  if (!options.env.empty()) {
    json::array env;
    for (const auto& e : options.env) env.emplace_back(e);
    body["Env"] = std::move(env);
  }
  if (!options.user.empty()) body["User"] = options.user;
  if (!options.working_dir.empty()) body["WorkingDir"] = options.working_dir;
  auto res = co_await impl_->call(*this, verb::post, path("containers", container_id, "exec"),
                                  json::serialize(body));
  auto id = str_member(parse_object(res.body, "exec create"), "Id");
  if (id.empty()) throw DockerError(0, "undecodable answer from Docker to exec create: no Id");
  co_return id;
}

// Takes an id from create_exec(). The output ends when the command does, and the exit code is then
// asked for with inspect_exec().
awaitable<LogStream> DockerClient::start_exec(std::string_view exec_id) {
  auto impl = std::make_unique<LogStream::Impl>();
  impl->body = co_await impl_->stream(*this, verb::post, path("exec", exec_id, "start"),
                                      R"({"Detach":false,"Tty":false})");
  co_return LogStream(std::move(impl));
}

// The daemon answers without waiting for the command, so an ordinary call is enough. No output
// comes back, and inspect_exec() is the way to learn when the command has ended.
awaitable<void> DockerClient::start_exec_detached(std::string_view exec_id) {
  co_await impl_->call(*this, verb::post, path("exec", exec_id, "start"), R"({"Detach":true,"Tty":false})");
}

awaitable<ExecInfo> DockerClient::inspect_exec(std::string_view exec_id) {
  auto res = co_await impl_->call(*this, verb::get, path("exec", exec_id, "json"));
  auto o = parse_object(res.body, "exec inspect");
  ExecInfo info;
  if (auto* r = o.if_contains("Running"); r != nullptr && r->is_bool()) info.running = r->as_bool();
  // ExitCode is null while the command runs. Checking for a number keeps that from being read as
  // 0, which would look like success.
  if (auto* c = o.if_contains("ExitCode"); c != nullptr && c->is_number())
    info.exit_code = int_member(o, "ExitCode");
  info.raw = std::move(o);
  co_return info;
}

// Networks
// ---------------------------------------------------------------------------------------------------

awaitable<std::string> DockerClient::create_network(const NetworkCreateOptions& options) {
  if (auto ok = check_object_name("network", options.name); !ok) throw DockerError(0, ok.error());
  json::object body;
  body["Name"] = options.name;
  body["Driver"] = options.driver;
  if (!options.labels.empty()) {
    json::object l;
    for (const auto& [k, v] : options.labels) l[k] = v;
    body["Labels"] = std::move(l);
  }
  // From 1.44 on the daemon always refuses a duplicate name and no longer knows the member.
  if (options.check_duplicate && compare_api_versions(co_await api_version(), "1.44") < 0) {
    body["CheckDuplicate"] = true;
  }
  co_return co_await create_network(body);
}

awaitable<std::string> DockerClient::create_network(const json::object& body) {
  // Checked here too, because callers can come straight to this overload with a body of their own.
  // A body without a string "Name" goes to the daemon unchecked.
  if (auto* n = body.if_contains("Name"); n != nullptr && n->is_string()) {
    if (auto ok = check_object_name("network", n->as_string()); !ok) throw DockerError(0, ok.error());
  }
  auto res = co_await impl_->call(*this, verb::post, path("networks", "create"), json::serialize(body));
  co_return str_member(parse_object(res.body, "network create"), "Id");
}

awaitable<NetworkInfo> DockerClient::inspect_network(std::string_view name_or_id) {
  auto res = co_await impl_->call(*this, verb::get, path("networks", name_or_id));
  co_return network_info(parse_object(res.body, "network inspect"));
}

awaitable<void> DockerClient::remove_network(std::string_view name_or_id) {
  co_await impl_->call(*this, verb::delete_, path("networks", name_or_id));
}

awaitable<std::vector<NetworkInfo>> DockerClient::list_networks(const Filters& filters) {
  QueryParams q;
  if (!filters.empty()) q.emplace_back("filters", filters_json(filters));
  auto res = co_await impl_->call(*this, verb::get, path_q(q, "networks"));
  boost::system::error_code ec;
  auto v = json::parse(res.body, ec);
  if (ec || !v.is_array()) throw DockerError(0, "undecodable answer from Docker to network list");
  std::vector<NetworkInfo> out;
  // Not const, so that each object can be moved out of the parsed answer; network_info() keeps it
  // whole in `raw`.
  for (auto& x : v.as_array()) {
    if (x.is_object()) out.push_back(network_info(std::move(x.as_object())));
  }
  co_return out;
}

// Tells the processor this program was built for, not that of the daemon's machine, which may
// differ when the daemon is remote. The system part is "linux" on any host, and a processor not
// listed falls back to amd64.
std::string host_platform() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "linux/arm64";
#elif defined(__x86_64__) || defined(_M_X64)
  return "linux/amd64";
#elif defined(__arm__)
  return "linux/arm";
#elif defined(__i386__)
  return "linux/386";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "linux/ppc64le";
#elif defined(__s390x__)
  return "linux/s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "linux/riscv64";
#else
  return "linux/amd64";
#endif
}

}  // namespace kelvo::docker
