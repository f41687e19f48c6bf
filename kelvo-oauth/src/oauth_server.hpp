// The server side of the OAuth dependency: one running server and what it holds. Its steps (start, readiness
// wait, stop) are in oauth_server.cpp; the dependency holds the record while the server runs.
#pragma once

#include <memory>
#include <string>

#include "kelvo/oauth/oauth_https.hpp"
#include "kelvo/platform/http/server.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::oauth {

// One running server: the listener, what it serves, and the runtime it runs on.
class OAuthServer {
 public:
  std::string issuer;
  std::string base_url;
  std::shared_ptr<const OAuthServerState> state;
  std::unique_ptr<net::Server> server;
  rt::Runtime* runtime = nullptr;  // the runtime the server's connections live on
  int listener_fd = -1;            // the listening socket's descriptor, for a drop after that runtime is gone
};

}  // namespace kelvo::oauth
