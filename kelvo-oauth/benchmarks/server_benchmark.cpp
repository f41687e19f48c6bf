// Tokens issued over loopback by the running dependency (one keep-alive HTTP client, one request at a time),
// against the floor of the same number of RS256 signatures with OpenSSL alone; and the dependency's
// start-to-ready time, plain and with TLS. The ratio tokens/s over signatures/s is the cost of HTTP, the
// runtime and the endpoint around each signature.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "kelvo/oauth/builder.hpp"
#include "kelvo/oauth/oauth_dependency.hpp"
#include "kelvo/platform/http/client.hpp"
#include "kelvo/platform/runtime.hpp"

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
  http_client::Request request;
  request.method = "POST";
  request.origin = {false, "127.0.0.1", dep->local_endpoint()->port()};
  request.path = "/oauth/token";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = "grant_type=client_credentials&client_id=bench&scope=openid+profile";
  for (auto _ : state) {
    auto response = rt::block_on(runtime(), http_client::send(request));
    if (response.status != 200) state.SkipWithError("token request failed");
  }
  state.SetItemsProcessed(state.iterations());
  rt::block_on(runtime(), dep->stop());
}
BENCHMARK(BM_TokensOverLoopback)->UseRealTime();

void BM_OpensslSignOnly(benchmark::State& state) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  // The signing input of a token of this server is about 300 bytes.
  const std::string input(300, 'a');
  unsigned char sig[512];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit_ex(ctx, &pctx, "SHA256", nullptr, nullptr, key, nullptr);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
    std::size_t len = sizeof sig;
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpensslSignOnly)->UseRealTime();

void start_to_ready(benchmark::State& state, OAuthTlsMode tls) {
  auto dep = make(std::move(tls));
  for (auto _ : state) {
    rt::block_on(runtime(), dep->start());
    state.PauseTiming();
    rt::block_on(runtime(), dep->stop());
    state.ResumeTiming();
  }
}
void BM_StartToReadyHttp(benchmark::State& state) { start_to_ready(state, OAuthTlsDisabled{}); }
void BM_StartToReadyHttps(benchmark::State& state) { start_to_ready(state, OAuthTlsEphemeral{}); }
BENCHMARK(BM_StartToReadyHttp)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToReadyHttps)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
