// Small OpenSSL helpers every TLS and key user shares: owning handles and the text of the error queue.
#pragma once

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace kelvo::tls {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};
// An OpenSSL object released by its own free function.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using Bignum = Owned<BIGNUM, BN_free>;

// Which entry of the queue names the failure: the first one queued (the cause) or the most recent one.
enum class ErrorEntry { first, last };

// OpenSSL's description of one entry of this thread's error queue, which is emptied; the empty text when
// the queue holds nothing.
std::string openssl_reason(ErrorEntry entry);

// "<what>: <OpenSSL's reason>" for the most recent error on this thread's queue (which is emptied); just
// <what> when the queue holds nothing.
std::string openssl_error(std::string_view what);

}  // namespace kelvo::tls
