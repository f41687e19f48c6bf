// The Docker Engine API client: HTTP/1.1 over a Unix socket, TCP or TLS, the API version negotiated down from
// the client's maximum through GET /_ping. Every operation is an awaitable on the caller's executor (nothing
// blocks a thread); failures throw DockerError. A client is cheap to share: each request opens its own
// connection, so concurrent requests through one client are fine. Library code reaches its clients through a
// DockerContext (context.hpp), made once per Kelvo, so that the version is negotiated once.
//
// Request timeouts bound connecting, sending and the response head of every request and the whole of the
// short requests; they never cut a stream (pull and build progress, log following, wait).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include "kelvo/platform/awaitable.hpp"

#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/docker/port_access.hpp"
#include "kelvo/platform/docker/protocol.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::docker {

// A failed request. status() is the HTTP status, 0 when the request got no answer (connection refused,
// timeout, broken stream, undecodable answer) or the error came inside a stream.
class DockerError : public kelvo::Exception {
 public:
  DockerError(unsigned status, const std::string& text) : kelvo::Exception(text), status_(status) {}
  unsigned status() const noexcept { return status_; }
  bool not_found() const noexcept { return status_ == 404; }

 private:
  unsigned status_;
};

// How long the first request to a daemon, the version ping, may take. A daemon that accepts connections and
// does not answer the ping within it is not waited for again: see DockerClient::api_version().
inline constexpr std::chrono::seconds daemon_answer_limit{10};

struct ClientOptions {
  std::chrono::milliseconds request_timeout{std::chrono::seconds(120)};
  // The limit of the version ping (never more than request_timeout). Only tests set it lower.
  std::chrono::milliseconds ping_timeout{daemon_answer_limit};
  // The client's maximum; the daemon's Api-Version lowers it.
  std::string api_version{max_api_version};
};

// ---------------------------------------------------------------------------------------------------------
// Streams

// A response body of consecutive JSON messages (image pull, image build). next() yields each message; an
// in-stream error is NOT thrown here (callers decide): see stream_error_message().
class JsonMessageStream {
 public:
  struct Impl;
  JsonMessageStream();  // an empty stream: next() yields nothing
  explicit JsonMessageStream(std::unique_ptr<Impl> impl);
  JsonMessageStream(JsonMessageStream&&) noexcept;
  JsonMessageStream& operator=(JsonMessageStream&&) noexcept;
  ~JsonMessageStream();

  // The next message, or none at the end of the stream. Throws DockerError (status 0) when the connection
  // breaks or a message cannot be decoded.
  awaitable<std::optional<boost::json::object>> next();
  // Closes the connection; a pending next() ends with an error.
  void close() noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

// The "errorDetail"."message" of a progress message (or its "error" text when it has no errorDetail), none
// when the message reports no error.
std::optional<std::string> stream_error_message(const boost::json::object& message);
// "Docker stream error: <message>": the text of an error reported inside a stream.
std::string stream_error_text(std::string_view message);

// A log or attach body as frames (stdout/stderr), or raw chunks for a container with a terminal.
class LogStream {
 public:
  struct Impl;
  LogStream();  // an empty stream: next() yields nothing
  explicit LogStream(std::unique_ptr<Impl> impl);
  LogStream(LogStream&&) noexcept;
  LogStream& operator=(LogStream&&) noexcept;
  ~LogStream();

  // The next frame, or none at the end of the stream (the container stopped, for a followed log). Throws
  // DockerError (status 0) when the connection breaks.
  awaitable<std::optional<LogFrame>> next();
  void close() noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------------------
// Operation parameters and answers

struct VersionInfo {
  std::string version;      // engine version, "20.10.24"
  std::string api_version;  // the daemon's API version
  std::string min_api_version;
  std::string os;
  std::string arch;
};

struct ImageCreateOptions {
  std::string from_image;               // sent unchanged
  std::optional<std::string> tag;       // sent when present
  std::optional<std::string> platform;  // sent when present (also empty)
};

struct BuildOptions {
  std::string dockerfile = "Dockerfile";
  std::vector<std::string> tags;        // one "t" each
  bool rm = true;                       // remove intermediate containers after a successful build
  bool forcerm = true;                  // ... and after a failed one too
  std::optional<std::string> platform;  // sent when present
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> build_args;
  bool no_cache = false;
};

struct ContainerCreateOptions {
  std::optional<std::string> name;      // checked against the name rule before the request
  std::optional<std::string> platform;  // sent when present (also empty)
};

struct CreatedContainer {
  std::string id;
  std::vector<std::string> warnings;
};

struct PortMapping {
  std::string host_ip;
  std::uint16_t host_port = 0;
};

// What the toolkit and the container layers read of GET /containers/{id}/json; `raw` holds the whole answer.
struct ContainerInfo {
  std::string id;
  std::string name;    // without the leading "/"
  std::string status;  // "created", "running", "exited", ...
  bool running = false;
  std::int64_t exit_code = 0;
  std::optional<std::string> health;  // "starting", "healthy", "unhealthy"; none without a health check
  std::string error;                  // State.Error
  // "5432/tcp" -> published bindings (empty list: exposed, not published)
  std::map<std::string, std::vector<PortMapping>> ports;
  boost::json::object raw;
};

struct LogsOptions {
  bool follow = false;
  bool stdout_stream = true;
  bool stderr_stream = true;
  std::int64_t since = 0;  // seconds since the epoch; 0: from the beginning
  std::int64_t until = 0;  // 0: no end
  bool timestamps = false;
  std::string tail = "all";
  bool raw = false;  // the container has a terminal: the body is not multiplexed
};

struct ExecOptions {
  std::vector<std::string> cmd;
  std::vector<std::string> env;
  std::string user;
  std::string working_dir;
  bool attach_stdout = true;
  bool attach_stderr = true;
};

struct ExecInfo {
  bool running = false;
  std::optional<std::int64_t> exit_code;
  boost::json::object raw;
};

struct NetworkCreateOptions {
  std::string name;  // checked against the name rule before the request
  std::string driver = "bridge";
  std::map<std::string, std::string> labels;
  // Sent as "CheckDuplicate": true when the daemon's API still knows it (below 1.44), so that a second create
  // of the same name fails instead of making a second network of that name.
  bool check_duplicate = true;
};

struct NetworkInfo {
  std::string id;
  std::string name;
  std::string driver;
  std::map<std::string, std::string> labels;
  boost::json::object raw;
};

// Filters of the list calls: {"label": ["kelvo.test=1"], "name": ["kelvo-test-"]}.
using Filters = std::map<std::string, std::vector<std::string>>;

struct ContainerSummary {
  std::string id;
  std::vector<std::string> names;  // without the leading "/"
  std::string image;
  std::string state;
  std::map<std::string, std::string> labels;
};

// ---------------------------------------------------------------------------------------------------------

class DockerClient {
 public:
  // Creating a client does not contact the daemon.
  static Result<std::shared_ptr<DockerClient>> create(Endpoint endpoint, ClientOptions options = {});
  // endpoint_from_env() + create(). Fails on an unsupported DOCKER_HOST.
  static Result<std::shared_ptr<DockerClient>> from_env(ClientOptions options = {});

  ~DockerClient();
  DockerClient(const DockerClient&) = delete;
  DockerClient& operator=(const DockerClient&) = delete;

  const Endpoint& endpoint() const noexcept;
  const ClientOptions& options() const noexcept;

  // Every request of this client ends within `limit` from now, whatever its own limit: one that would take
  // longer fails when the time is up, and one begun later fails at once, each with "Docker daemon at
  // <endpoint> did not answer within <limit>". For work bounded as a whole (a close); an earlier end already
  // set stays, and nothing lifts it.
  void end_requests_within(std::chrono::milliseconds limit);

  // The version requests use: negotiated (GET /_ping) on the first request of this client and kept. The
  // ping is bounded by the ping limit, counted from the first ping of the client, so that requests made
  // while it is under way end with it. A ping that got no answer (refused, broken, or none in time: "Docker
  // daemon at <endpoint> did not answer within 10s") is kept too: every later request of the client fails
  // at once with the same DockerError, with no second wait. A ping answered with an error status is not
  // kept.
  awaitable<std::string> api_version();

  // GET /_ping (unversioned), bounded by the ping limit; the daemon's Api-Version header, if any.
  awaitable<std::optional<std::string>> ping();
  awaitable<VersionInfo> version();

  // Images
  // GET /images/{ref}/json; none on 404.
  awaitable<std::optional<boost::json::object>> inspect_image(std::string_view reference);
  // POST /images/create as given.
  awaitable<JsonMessageStream> create_image(const ImageCreateOptions& options);
  // Pull of a reference: fromImage = the reference unchanged, plus tag=latest when it carries neither tag nor
  // digest (without a tag the daemon would pull every tag of the repository). Returns the progress stream.
  awaitable<JsonMessageStream> pull_image(std::string_view reference,
                                          std::optional<std::string> platform = std::nullopt);
  // pull_image() followed to its end; throws DockerError with stream_error_text() on an in-stream error.
  awaitable<void> pull_image_to_end(std::string_view reference,
                                    std::optional<std::string> platform = std::nullopt);
  // POST /build with the tar archive as body (application/x-tar).
  awaitable<JsonMessageStream> build_image(const BuildOptions& options, std::string context_tar);
  // DELETE /images/{ref}?force=...; none on 404 is not an error (returns false).
  awaitable<bool> remove_image(std::string_view reference, bool force = false);

  // Containers
  awaitable<CreatedContainer> create_container(const ContainerCreateOptions& options,
                                               const boost::json::object& body);
  // POST /containers/{id}/start; an already started container (304) is success.
  awaitable<void> start_container(std::string_view id);
  // POST /containers/{id}/stop?t=; a stopped container (304) is success. The timeout covers the grace time.
  awaitable<void> stop_container(std::string_view id, std::optional<int> timeout_seconds = std::nullopt);
  awaitable<void> kill_container(std::string_view id, std::optional<std::string> signal = std::nullopt);
  // DELETE /containers/{id}?v=&force=&link=false; throws DockerError 404 for a missing container.
  awaitable<void> remove_container(std::string_view id, bool force, bool remove_volumes);
  // The same with every query value given by the caller, in the caller's order.
  awaitable<void> remove_container(std::string_view id, const QueryParams& query);
  awaitable<ContainerInfo> inspect_container(std::string_view id);
  awaitable<LogStream> logs(std::string_view id, const LogsOptions& options);
  // POST /containers/{id}/wait?condition=...; the exit code once the condition holds. Never timed out.
  awaitable<std::int64_t> wait_container(std::string_view id, std::string_view condition = "not-running");
  // PUT /containers/{id}/archive?path=...: extracts the tar archive below path inside the container.
  awaitable<void> put_archive(std::string_view id, std::string_view path, std::string tar);
  awaitable<std::vector<ContainerSummary>> list_containers(const Filters& filters, bool all = true);

  // Exec
  awaitable<std::string> create_exec(std::string_view container_id, const ExecOptions& options);
  // Starts an exec attached; the frames of its output follow until it ends.
  awaitable<LogStream> start_exec(std::string_view exec_id);
  // Starts an exec detached.
  awaitable<void> start_exec_detached(std::string_view exec_id);
  awaitable<ExecInfo> inspect_exec(std::string_view exec_id);

  // Networks
  // POST /networks/create; the network's id.
  awaitable<std::string> create_network(const NetworkCreateOptions& options);
  // POST /networks/create with the caller's body as it is (e.g. {"Name": n, "Driver": "bridge"}); the id.
  awaitable<std::string> create_network(const boost::json::object& body);
  awaitable<NetworkInfo> inspect_network(std::string_view name_or_id);
  awaitable<void> remove_network(std::string_view name_or_id);
  awaitable<std::vector<NetworkInfo>> list_networks(const Filters& filters);

  struct Impl;

 private:
  explicit DockerClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "linux/amd64" on x86_64, "linux/arm64" on 64-bit Arm: the platform of this build's processor.
std::string host_platform();

}  // namespace kelvo::docker
