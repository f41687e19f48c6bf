#include "kelvo/oauth/urls.hpp"

#include <fmt/format.h>

#include "kelvo/oauth/text.hpp"
#include "kelvo/platform/url.hpp"

namespace kelvo::oauth {
namespace {

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string server_base_url(bool tls, const boost::asio::ip::address& listen_ip, std::uint16_t port) {
  const char* scheme = tls ? "https" : "http";
  if (listen_ip.is_unspecified()) return fmt::format("{}://127.0.0.1:{}", scheme, port);
  if (listen_ip.is_v4()) return fmt::format("{}://{}:{}", scheme, listen_ip.to_v4().to_string(), port);
  auto v6 = listen_ip.to_v6();
  v6.scope_id(0);
  return fmt::format("{}://{}:{}", scheme, url_host(v6.to_string()), port);
}

std::string metadata_base(const std::optional<std::string>& metadata_base_url, std::string_view base_url) {
  if (metadata_base_url) {
    const std::string_view configured = without_trailing_slashes(trim_white_space(*metadata_base_url));
    if (!configured.empty()) return std::string(configured);
  }
  return std::string(without_trailing_slashes(base_url));
}

}  // namespace kelvo::oauth
