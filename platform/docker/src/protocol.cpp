/*
 * Turns text and bytes into the values used to talk to a Docker daemon, and back, without any
 * network I/O. It finds the daemon's endpoint, settles the API version, builds request targets,
 * checks names and words errors. Bad settings and names come back as failed Results, whereas the
 * two stream decoders throw std::runtime_error. Both decoders work alike: feed takes pieces cut at
 * any point, and next is then called until it has nothing more. The JSON decoder also needs finish
 * once the input ends.
 */
#include "kelvo/platform/docker/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "kelvo/platform/percent.hpp"
#include "kelvo/platform/url.hpp"

namespace kelvo::docker {

namespace {

// The result is a view into the argument and lives only as long as the argument's text. The casts
// are needed because std::isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

std::string file_if_exists(const std::filesystem::path& p) {
  // With an error_code the check does not throw on a file system error; a file that cannot be
  // examined counts as absent.
  std::error_code ec;
  return std::filesystem::exists(p, ec) ? p.string() : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

std::string Endpoint::display() const {
  if (kind == Kind::Unix) return "unix://" + socket_path;
  return fmt::format("{}://{}:{}", tls ? "https" : "tcp", url_host(host), port);
}

bool Endpoint::is_local() const {
  if (kind == Kind::Unix) return true;
  // Compares text only and resolves no names; the "127." prefix takes in addresses such as
  // 127.0.1.1.
  return host == "localhost" || host == "::1" || starts_with(host, "127.");
}

Endpoint unix_endpoint(std::string path) {
  Endpoint e;
  e.kind = Endpoint::Kind::Unix;
  e.socket_path = std::move(path);
  return e;
}

// Leading and trailing blanks are dropped for parsing, while error messages quote the value as it
// was given.
Result<Endpoint> parse_docker_host(std::string_view value, bool tls_verify, std::string_view cert_path) {
  auto bad = [&](std::string_view why) {
    return make_error(fmt::format("invalid DOCKER_HOST \"{}\": {}", value, why));
  };
  std::string_view v = trim(value);
  const auto split = split_scheme(v);
  if (!split) return bad("expected unix://, tcp://, http:// or https://");
  const std::string_view scheme = split->scheme;
  std::string_view rest = split->rest;
  if (scheme == "unix") {
    if (rest.empty()) return bad("empty socket path");
    return unix_endpoint(std::string(rest));
  }
  bool tls;
  // For tcp and http the caller's flag decides about TLS; https turns it on regardless.
  if (scheme == "tcp" || scheme == "http") {
    tls = tls_verify;
  } else if (scheme == "https") {
    tls = true;
  } else {
    return bad(fmt::format("unsupported scheme \"{}\"", scheme));
  }
  // Strip a path part ("tcp://host:2375/").
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  Endpoint e;
  e.kind = Endpoint::Kind::Tcp;
  auto address = split_host_port(rest);
  if (!address) {
    // The comparison relies on the exact error text of split_host_port, so the two must change
    // together.
    return bad(address.error() == "unclosed bracket" ? "unclosed [ in the address"
                                                     : "unexpected text after the address");
  }
  e.host = std::move(address->host);
  const std::string port_text = address->port.value_or("");
  if (e.host.empty()) return bad("empty host");
  if (port_text.empty()) {
    // Without a port, Docker's customary ones apply: 2376 with TLS, 2375 without.
    e.port = tls ? 2376 : 2375;
  } else {
    unsigned long p = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return bad("invalid port");
      p = p * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so a long run of digits is refused before p can overflow.
      if (p > 65535) return bad("invalid port");
    }
    // Tested after the loop so that "0" and "000" are both refused.
    if (p == 0) return bad("invalid port");
    e.port = static_cast<std::uint16_t>(p);
  }
  if (tls) {
    // Files that do not exist leave their names empty. e.tls is set even when none is found, since
    // its presence is what marks the endpoint as using TLS, for instance in display.
    std::filesystem::path dir(cert_path);
    TlsFiles f;
    if (!cert_path.empty()) {
      f.ca_file = file_if_exists(dir / "ca.pem");
      f.cert_file = file_if_exists(dir / "cert.pem");
      f.key_file = file_if_exists(dir / "key.pem");
    }
    e.tls = f;
  }
  return e;
}

// An unset and an empty variable count the same throughout. DOCKER_TLS_VERIFY is on for any text
// that is not empty, "0" included.
Result<Endpoint> endpoint_from_env() {
  const char* host = std::getenv("DOCKER_HOST");
  if (host == nullptr || *host == '\0') return unix_endpoint(std::string(default_socket_path));
  const char* verify = std::getenv("DOCKER_TLS_VERIFY");
  const char* cert = std::getenv("DOCKER_CERT_PATH");
  std::string cert_path;
  if (cert != nullptr && *cert != '\0') {
    cert_path = cert;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    // With neither DOCKER_CERT_PATH nor HOME the path stays empty, and parse_docker_host then
    // looks for no certificate files.
    cert_path = std::string(home) + "/.docker";
  }
  return parse_docker_host(host, verify != nullptr && *verify != '\0', cert_path);
}

// ---------------------------------------------------------------------------------------------------------

int compare_api_versions(std::string_view a, std::string_view b) {
  // Splits a version at its dots into numbers, so that 1.9 sorts before 1.41, which a text
  // comparison would reverse. A part that is empty or holds anything but digits counts as 0.
  auto parts = [](std::string_view v) {
    std::vector<long> out;
    while (true) {
      auto dot = v.find('.');
      std::string_view p = v.substr(0, dot);
      long n = 0;
      bool ok = !p.empty();
      for (char c : p) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        n = n * 10 + (c - '0');
      }
      out.push_back(ok ? n : 0);
      if (dot == std::string_view::npos) break;
      v.remove_prefix(dot + 1);
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  std::size_t n = std::max(pa.size(), pb.size());
  // The shorter version is filled up with zeros, which makes 1.41 equal to 1.41.0.
  pa.resize(n, 0);
  pb.resize(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (pa[i] < pb[i]) return -1;
    if (pa[i] > pb[i]) return 1;
  }
  return 0;
}

// Picks the lower of the two versions: client 1.43 with daemon 1.41 gives 1.41. A daemon version
// that is missing or blank is replaced by the fallback before comparing.
std::string negotiate_api_version(std::string_view client_max, std::optional<std::string_view> daemon) {
  std::string_view d = daemon ? trim(*daemon) : std::string_view();
  if (d.empty()) d = fallback_api_version;
  return std::string(compare_api_versions(d, client_max) < 0 ? d : client_max);
}

// ---------------------------------------------------------------------------------------------------------

std::string request_target(std::initializer_list<std::string_view> segments, const QueryParams& query) {
  // Segments containers and json with the query all=1 give /containers/json?all=1. Separators are
  // added here, after encoding, so callers pass raw segments and values.
  std::string out;
  for (auto s : segments) {
    out.push_back('/');
    out += percent_encode(s);
  }
  if (out.empty()) out = "/";
  char sep = '?';
  for (const auto& [name, value] : query) {
    out.push_back(sep);
    sep = '&';
    out += percent_encode(name);
    out.push_back('=');
    out += percent_encode(value);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------

bool is_valid_object_name(std::string_view name) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The size test comes first, so front() is never called on an empty name.
  if (name.size() < 2 || !alnum(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

// The message spells out the rule of is_valid_object_name and has to be changed along with it.
Result<void> check_object_name(std::string_view kind, std::string_view name) {
  if (is_valid_object_name(name)) return {};
  return make_error(fmt::format(
      "invalid {} name \"{}\": a name must be at least two characters of a-z, A-Z, 0-9, '_', '.' and '-', "
      "beginning with a letter or digit",
      kind, name));
}

// When both are present the tag is left out of the text, since the digest alone fixes the image.
std::string ImageReference::str() const {
  if (!digest.empty()) return repository + "@" + digest;
  return repository + ":" + tag;
}

// Splits without validating. app gives repository app and tag latest; app@sha256:abc gives a
// digest and leaves the tag empty, because the default applies only to references without a
// digest.
ImageReference parse_image_reference(std::string_view reference) {
  ImageReference r;
  std::string_view ref = reference;
  if (auto at = ref.find('@'); at != std::string_view::npos) {
    r.digest = std::string(ref.substr(at + 1));
    ref = ref.substr(0, at);
    // A reference may carry both a tag and a digest; the digest decides what is pulled.
    auto slash = ref.rfind('/');
    auto colon = ref.rfind(':');
    // A colon starts a tag only after the last slash. In localhost:5000/app it belongs to the
    // registry's port, so the whole text stays the repository.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
      r.tag = std::string(ref.substr(colon + 1));
      ref = ref.substr(0, colon);
    }
    r.repository = std::string(ref);
    return r;
  }
  auto slash = ref.rfind('/');
  auto colon = ref.rfind(':');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    r.repository = std::string(ref.substr(0, colon));
    r.tag = std::string(ref.substr(colon + 1));
  } else {
    r.repository = std::string(ref);
  }
  // Covers both a reference without a tag and one that ends in a colon.
  if (r.tag.empty()) r.tag = "latest";
  return r;
}

// ---------------------------------------------------------------------------------------------------------

std::string http_error_text(unsigned status, std::string_view body, std::string_view reason) {
  // Takes the first text that is not empty: the "message" member of a JSON body, the trimmed body
  // itself, then the HTTP reason. If all are empty, the status stands alone.
  std::string message;
  boost::system::error_code ec;
  // Parsing with an error_code lets a plain-text body fall through to the next choice without an
  // exception.
  auto v = boost::json::parse(body, ec);
  if (!ec && v.is_object()) {
    if (auto* m = v.as_object().if_contains("message"); m != nullptr && m->is_string()) {
      message = std::string(m->as_string());
    }
  }
  if (message.empty()) message = std::string(trim(body));
  if (message.empty()) message = std::string(reason);
  if (message.empty()) return fmt::format("Docker responded with status code {}", status);
  return fmt::format("Docker responded with status code {}: {}", status, message);
}

// ---------------------------------------------------------------------------------------------------------

struct JsonStreamDecoder::Impl {
  boost::json::stream_parser parser;
  // True from the first byte of a value until the value is complete; finish uses it to tell a
  // clean end from a value cut short.
  bool in_value = false;
  // Complete values in order of arrival. They stay available when a later part of the same input
  // is invalid.
  std::deque<boost::json::value> ready;
};

JsonStreamDecoder::JsonStreamDecoder() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
JsonStreamDecoder::~JsonStreamDecoder() = default;
// Moving leaves the source without an Impl, so it must be assigned a new decoder before it is fed
// again.
JsonStreamDecoder::JsonStreamDecoder(JsonStreamDecoder&&) noexcept = default;
JsonStreamDecoder& JsonStreamDecoder::operator=(JsonStreamDecoder&&) noexcept = default;

// One piece may hold part of a value or several values; the loop goes on until the piece is used
// up.
void JsonStreamDecoder::feed(std::string_view bytes) {
  auto& im = *impl_;
  while (!bytes.empty()) {
    if (!im.in_value) {
      // White space between values (the line breaks) is not part of any value.
      std::size_t skip = 0;
      while (skip < bytes.size() &&
             (bytes[skip] == ' ' || bytes[skip] == '\n' || bytes[skip] == '\r' || bytes[skip] == '\t')) {
        ++skip;
      }
      bytes.remove_prefix(skip);
      if (bytes.empty()) break;
      im.in_value = true;
    }
    boost::system::error_code ec;
    // Stops at the end of a value and reports how much it took, which leaves the next value's
    // bytes for another turn.
    std::size_t used = im.parser.write_some(bytes.data(), bytes.size(), ec);
    if (ec) {
      // Resetting readies the decoder for a fresh value; what remains of this piece is dropped.
      im.parser.reset();
      im.in_value = false;
      throw std::runtime_error("invalid JSON in Docker stream: " + ec.message());
    }
    bytes.remove_prefix(used);
    // Tested before used == 0, so a value completed without taking any bytes is still delivered. A
    // number at the end of a piece is not done, since "12" may go on with "3" in the next one.
    if (im.parser.done()) {
      im.ready.push_back(im.parser.release());
      im.parser.reset();
      im.in_value = false;
    } else if (used == 0) {
      break;
    }
  }
}

std::optional<boost::json::value> JsonStreamDecoder::next() {
  auto& im = *impl_;
  if (im.ready.empty()) return std::nullopt;
  auto v = std::move(im.ready.front());
  im.ready.pop_front();
  return v;
}

void JsonStreamDecoder::finish() {
  auto& im = *impl_;
  if (!im.in_value) return;
  // A number at the very end is complete only now.
  boost::system::error_code ec;
  // Tells the parser that no more bytes follow, which completes a number but fails on an open
  // object, array or string.
  im.parser.finish(ec);
  // Cleared on success and failure alike, so a second call does nothing.
  im.in_value = false;
  if (ec) {
    im.parser.reset();
    throw std::runtime_error("invalid JSON in Docker stream: incomplete message at the end");
  }
  im.ready.push_back(im.parser.release());
  im.parser.reset();
}

// ---------------------------------------------------------------------------------------------------------

void LogFrameDecoder::feed(std::string_view bytes) {
  // Raw output has no frame headers, so each piece that is not empty becomes one frame as it came.
  if (raw_) {
    if (!bytes.empty()) ready_.push_back(LogFrame{LogSource::Raw, std::string(bytes)});
    return;
  }
  buffer_.append(bytes);
  std::size_t pos = 0;
  // The header is 8 bytes: the stream in byte 0 and the payload length, big-endian, in bytes 4 to
  // 7. 01 00 00 00 00 00 00 05 announces 5 bytes of stream 1.
  while (buffer_.size() - pos >= 8) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(buffer_[pos + i]); };
    // Also keeps the cast to LogSource below within 0 to 2. Frames already queued are erased
    // first, so they cannot be decoded twice.
    if (b(0) > 2) {
      buffer_.erase(0, pos);
      throw std::runtime_error(fmt::format("invalid log frame header (stream byte {})", b(0)));
    }
    // Widened to size_t before shifting, because a top byte of 0x80 or more shifted by 24 would
    // not fit an int.
    std::size_t len = (std::size_t{b(4)} << 24) | (std::size_t{b(5)} << 16) | (std::size_t{b(6)} << 8) | b(7);
    // An incomplete payload stays in the buffer, header included, until more bytes arrive. The
    // subtraction cannot wrap, since the loop condition guarantees 8 bytes.
    if (buffer_.size() - pos - 8 < len) break;
    ready_.push_back(LogFrame{static_cast<LogSource>(b(0)), buffer_.substr(pos + 8, len)});
    pos += 8 + len;
  }
  // Erased once after the loop, so the remaining bytes are not moved for every frame.
  buffer_.erase(0, pos);
}

std::optional<LogFrame> LogFrameDecoder::next() {
  if (ready_.empty()) return std::nullopt;
  auto f = std::move(ready_.front());
  ready_.pop_front();
  return f;
}

}  // namespace kelvo::docker
