// The Temporal readiness probe: grpc.health.v1.Health/Check over a channel of its own per attempt, the
// messages encoded by hand (the request's only field is the service name; the answer's is the status).
#include "kelvo/temporal/healthcheck.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/quote.hpp"
#include "kelvo/platform/runtime.hpp"
#include "kelvo/platform/url.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_temporal::temporal_dependency::healthcheck";
}

namespace kelvo::temporal {

namespace ev = kelvo::events;

namespace {

constexpr std::chrono::milliseconds kRetryInterval{100};
constexpr char kCheckMethod[] = "/grpc.health.v1.Health/Check";

std::optional<std::uint64_t> read_varint(std::string_view bytes, std::size_t& pos) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= bytes.size()) return std::nullopt;
    const auto b = static_cast<unsigned char>(bytes[pos++]);
    value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return value;
  }
  return std::nullopt;
}

constexpr std::uint64_t kNotServing = 2;

// The standard description of the status codes an attempt reports as failures.
std::string code_description(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::UNAVAILABLE:
      return "The service is currently unavailable";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "The deadline expired before the operation could complete";
    case grpc::StatusCode::CANCELLED:
      return "The operation was cancelled";
    default:
      return fmt::format("status code {}", static_cast<int>(code));
  }
}

std::string status_text(const grpc::Status& status) {
  std::string out = "code: '" + code_description(status.error_code()) + "'";
  // A peer's message: NUL as a code like the other controls, DEL unchanged.
  if (!status.error_message().empty())
    out += ", message: " + debug_quoted(status.error_message(), {.nul_escape = false, .quote_del = false});
  return out;
}

std::string strip_scheme(const std::string& target) {
  constexpr std::string_view scheme = "http://";
  return target.rfind(scheme, 0) == 0 ? target.substr(scheme.size()) : target;
}

// A character that may stand in the authority of a URI as written (RFC 3986: unreserved, sub-delims, the
// port colon, the brackets of an IPv6 literal, percent escapes).
bool authority_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos;
}

// "<host>:<port>" of the channel when "http://" and the endpoint make a URL with a host and a port; none
// when they do not.
std::optional<std::string> channel_authority(const std::string& endpoint) {
  const std::string shown = strip_scheme(endpoint);
  if (shown.empty() || !std::all_of(shown.begin(), shown.end(), authority_char)) return std::nullopt;
  auto url = parse_url("http://" + shown);
  if (!url || url->host.empty() || url->authority != shown || url->user_info) return std::nullopt;
  if (url->bracketed ? !url->host_is_address() : url->host.find(':') != std::string::npos)
    return std::nullopt;
  if (!url->port || url->port->empty() || !url->port_number(80)) return std::nullopt;
  return url->authority;
}

}  // namespace

std::optional<std::uint64_t> health_response_status(std::string_view bytes) {
  std::uint64_t status = 0;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto key = read_varint(bytes, pos);
    if (!key) return std::nullopt;
    const auto field = *key >> 3;
    switch (*key & 7) {
      case 0: {
        auto v = read_varint(bytes, pos);
        if (!v) return std::nullopt;
        if (field == 1) status = *v;
        break;
      }
      case 1:
        if (bytes.size() - pos < 8) return std::nullopt;
        pos += 8;
        break;
      case 2: {
        auto len = read_varint(bytes, pos);
        if (!len || *len > bytes.size() - pos) return std::nullopt;
        pos += static_cast<std::size_t>(*len);
        break;
      }
      case 5:
        if (bytes.size() - pos < 4) return std::nullopt;
        pos += 4;
        break;
      default:
        return std::nullopt;
    }
  }
  return status;
}

namespace {

// One attempt's outcome; `answered`: the server itself said so (not the attempt's own deadline).
struct Attempt {
  Result<void> result;
  bool answered = true;
};

Attempt health_attempt(const std::string& target, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::system_clock::now() + std::max(limit, std::chrono::milliseconds(0));
  grpc::ChannelArguments args;
  // A connection of its own for every attempt, and quick reconnects while the port is not served yet.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // The client's own parse would turn an endpoint that is no URL into a channel that never connects.
  const auto authority = channel_authority(target);
  if (!authority) return {make_error("invalid URI"), false};
  auto channel = grpc::CreateCustomChannel(*authority, grpc::InsecureChannelCredentials(), args);
  if (!channel || !channel->WaitForConnected(deadline)) return {make_error("transport error"), false};

  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(deadline);
  // The whole server's health: an empty service name, which encodes as no bytes at all.
  grpc::Slice empty;
  grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  auto finished = done.get_future();
  stub.UnaryCall(&context, kCheckMethod, grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status s) { done.set_value(std::move(s)); });
  const grpc::Status status = finished.get();

  if (status.ok()) {
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (response.Valid() && response.Dump(&slices).ok()) {
      for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    // Only NOT_SERVING says the server cannot serve yet. UNKNOWN, SERVICE_UNKNOWN, any other value, or an
    // answer that does not decode come from a gRPC listener that is up and answering, as does a refusal
    // from a server without the health service.
    if (health_response_status(bytes) == kNotServing) return {make_error("health status NOT_SERVING")};
    return {};
  }
  switch (status.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
      return {make_error(status_text(status))};
    // The attempt's own deadline or cancellation: no answer at all.
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::CANCELLED:
      return {make_error(status_text(status)), false};
    // A server without the health service (UNIMPLEMENTED) and every other refusal of the call: its gRPC
    // listener is up and answering.
    default:
      return {};
  }
}

}  // namespace

Result<void> temporal_health_check(const std::string& target, std::chrono::milliseconds limit) {
  return health_attempt(target, limit).result;
}

awaitable<Result<void>> TemporalReadinessProbe::check(std::string identifier, std::string target,
                                                      std::uint64_t timeout_ms) const {
  const auto limit = readiness_budget(timeout_ms);
  const auto begin = rt::Clock::now();
  const std::string shown = strip_scheme(target);
  // What the server last said itself: a last attempt cut short by the end of the time reports it instead
  // of its own deadline.
  std::optional<std::string> last_answer;
  // At least one attempt; the time is looked at after each, so that the failure names the last one.
  auto attempt = [&](rt::Clock::duration) -> awaitable<std::optional<Result<void>>> {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - begin);
    const auto left = std::max(limit - elapsed, std::chrono::milliseconds(0));
    auto outcome = co_await rt::run_blocking([&shown, left] { return health_attempt(shown, left); });
    if (outcome.result) co_return Result<void>{};
    const std::string& error = outcome.result.error();
    if (outcome.answered) last_answer = error;
    if (rt::Clock::now() - begin >= limit) {
      co_return make_error(fmt::format(
          "[Temporal-{}] readiness probe against {} did not succeed within {}: {}", identifier, shown,
          ev::format_duration(limit), outcome.answered || !last_answer ? error : *last_answer));
    }
    KELVO_DEBUG(ev::field("subsystem", "temporal"), ev::field("error", error),
                ev::field("dependency", identifier), ev::message("readiness probe failed (will retry)"));
    co_return std::nullopt;
  };
  co_return std::move(*co_await rt::retry_until(rt::Clock::duration::max(), kRetryInterval, attempt));
}

}  // namespace kelvo::temporal
