// The transport the AWS clients use outside tests: the platform HTTP client. It connects to the endpoint's
// host and port, sends the signed headers exactly as they are (the Host header included, never replaced),
// holds each request to its connect and whole-request limits, and reports a missing answer as
// TransportError (Timeout past a limit, Send otherwise).
#pragma once

#include <memory>

#include "kelvo/platform/aws/http.hpp"

namespace kelvo::aws {

std::shared_ptr<Transport> make_http_transport();

}  // namespace kelvo::aws
