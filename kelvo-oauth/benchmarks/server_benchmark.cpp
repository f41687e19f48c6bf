// Tokens issued over loopback by the running dependency (one keep-alive HTTP client, one request at a time;
// and N kept-alive connections, one blocking client thread each), against the floor of the same number of
// RS256 signatures with OpenSSL alone on as many threads; and the dependency's start-to-ready time, plain and
// with TLS, beside one TLS handshake with the same server. The ratio tokens/s over signatures/s is the cost
// of HTTP, the runtime and the endpoint around each signature. Compare in one run, interleaved:
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "kelvo/oauth/builder.hpp"
#include "kelvo/oauth/oauth_dependency.hpp"
#include "kelvo/platform/http/client.hpp"
#include "kelvo/platform/runtime.hpp"
#include "kelvo/platform/tls/context.hpp"

namespace {

using namespace kelvo;
using namespace kelvo::oauth;

rt::Runtime& runtime() {
  static rt::Runtime r;
  return r;
}

std::unique_ptr<OAuthDependency> make(OAuthTlsMode tls) {
  OAuthDependencyBuilder b("bench");
  b.tls = std::move(tls);
  return std::move(b).build();
}

void BM_TokensOverLoopback(benchmark::State& state) {
  auto dep = make(OAuthTlsDisabled{});
  rt::block_on(runtime(), dep->start());
  net::Request request;
  request.method = "POST";
  request.origin = {false, "127.0.0.1", dep->local_endpoint()->port()};
  request.path = "/oauth/token";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = "grant_type=client_credentials&client_id=bench&scope=openid+profile";
  for (auto _ : state) {
    auto response = rt::block_on(runtime(), net::send(request));
    if (response.status != 200) state.SkipWithError("token request failed");
  }
  state.SetItemsProcessed(state.iterations());
  rt::block_on(runtime(), dep->stop());
}
BENCHMARK(BM_TokensOverLoopback)->UseRealTime();

// One RS256 signature with OpenSSL alone over an input of the size of a token's signing input (about 300
// bytes); its length.
std::size_t sign_once(EVP_PKEY* key, unsigned char (&sig)[512]) {
  static const std::string input(300, 'a');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit_ex(ctx, &pctx, "SHA256", nullptr, nullptr, key, nullptr);
  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
  std::size_t len = sizeof sig;
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(ctx);
  return len;
}

void BM_OpensslSignOnly(benchmark::State& state) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  unsigned char sig[512];
  for (auto _ : state) {
    sign_once(key, sig);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
  EVP_PKEY_free(key);
}
// Connections at once: 4, and one per CPU up to 8.
const int many = static_cast<int>(std::clamp<std::size_t>(rt::available_parallelism(), 1, 8));

BENCHMARK(BM_OpensslSignOnly)->UseRealTime()->Threads(1)->Threads(4)->Threads(many);

// One server for every thread of every run.
std::uint16_t shared_plain_server() {
  static const std::uint16_t port = [] {
    static auto dep = make(OAuthTlsDisabled{});
    rt::block_on(runtime(), dep->start());
    return dep->local_endpoint()->port();
  }();
  return port;
}

namespace bhttp = boost::beast::http;

// The floor of this machine for one signature per request over loopback: a blocking server thread per
// connection that reads a request, makes one RS256 signature with OpenSSL and answers with it (no runtime,
// no routing, no JSON). Waking a sleeping thread is most of what a round trip costs on a virtual machine;
// this server pays it as ours does.
std::uint16_t bare_signing_server() {
  static const std::uint16_t port = [] {
    static boost::asio::io_context io;
    static boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    static EVP_PKEY* const server_key = EVP_RSA_gen(2048);
    std::thread([] {
      for (;;) {
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(acceptor.accept());
        socket->set_option(boost::asio::ip::tcp::no_delay(true));
        std::thread([socket] {
          EVP_PKEY* key = EVP_PKEY_dup(server_key);  // a key of its own, as each signing thread has
          boost::beast::flat_buffer buffer;
          unsigned char sig[512];
          for (;;) {
            bhttp::request<bhttp::string_body> req;
            boost::system::error_code ec;
            bhttp::read(*socket, buffer, req, ec);
            if (ec) break;
            const std::size_t len = sign_once(key, sig);
            bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
            res.body().assign(reinterpret_cast<const char*>(sig), len);
            res.prepare_payload();
            bhttp::write(*socket, res, ec);
            if (ec) break;
          }
          EVP_PKEY_free(key);
        }).detach();
      }
    }).detach();
    return acceptor.local_endpoint().port();
  }();
  return port;
}

// Each benchmark thread: one kept-alive connection, one blocking request at a time.
void requests_over_connection(benchmark::State& state, const bhttp::request<bhttp::string_body>& req,
                              std::uint16_t port) {
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  stream.socket().set_option(boost::asio::ip::tcp::no_delay(true));
  boost::beast::flat_buffer buffer;
  for (auto _ : state) {
    bhttp::write(stream, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buffer, res);
    if (res.result_int() != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}

bhttp::request<bhttp::string_body> token_request() {
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/oauth/token", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  req.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
  req.body() = "grant_type=client_credentials&client_id=bench&scope=openid+profile";
  req.prepare_payload();
  return req;
}

void BM_TokensOverConnections(benchmark::State& state) {
  requests_over_connection(state, token_request(), shared_plain_server());
}
BENCHMARK(BM_TokensOverConnections)->UseRealTime()->Threads(1)->Threads(4)->Threads(many);

void BM_BareSigningServer(benchmark::State& state) {
  requests_over_connection(state, token_request(), bare_signing_server());
}
BENCHMARK(BM_BareSigningServer)->UseRealTime()->Threads(1)->Threads(4)->Threads(many);

// The same round trips with a request that signs nothing: what HTTP and the runtime cost per request.
void BM_DiscoveryOverConnections(benchmark::State& state) {
  bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/.well-known/openid-configuration", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  requests_over_connection(state, req, shared_plain_server());
}
BENCHMARK(BM_DiscoveryOverConnections)->UseRealTime()->Threads(1)->Threads(4);

void start_to_ready(benchmark::State& state, OAuthTlsMode tls) {
  auto dep = make(std::move(tls));
  for (auto _ : state) {
    rt::block_on(runtime(), dep->start());
    state.PauseTiming();
    rt::block_on(runtime(), dep->stop());
    state.ResumeTiming();
  }
}
void BM_StartToReadyHttp(benchmark::State& state) {
  start_to_ready(state, OAuthTlsDisabled{});
}
void BM_StartToReadyHttps(benchmark::State& state) {
  start_to_ready(state, OAuthTlsEphemeral{});
}
// One TLS handshake (TCP connect included) with a running HTTPS server of the dependency, by a client that
// trusts exactly its certificate.
void BM_OneTlsHandshake(benchmark::State& state) {
  auto dep = make(OAuthTlsEphemeral{});
  rt::block_on(runtime(), dep->start());
  tls::ClientOptions options;
  options.extra_roots = tls::read_pem_certificates(dep->tls_pem()->certificate_pem).certificates;
  options.system_roots = false;
  auto trust = *tls::ClientContext::create(options);
  const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"),
                                          dep->local_endpoint()->port());
  boost::asio::io_context io;
  for (auto _ : state) {
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, trust->native());
    trust->prepare(stream.native_handle(), "127.0.0.1");
    stream.next_layer().connect(at);
    stream.handshake(boost::asio::ssl::stream_base::client);
    boost::system::error_code ec;
    stream.next_layer().close(ec);
  }
  rt::block_on(runtime(), dep->stop());
}
BENCHMARK(BM_OneTlsHandshake)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToReadyHttp)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToReadyHttps)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
