// kelvo_oauth_loopback_tls_pem_json: a fresh loopback certificate and its key for the host, as one JSON
// document. Needs no Kelvo, takes no lock and runs entirely on the calling thread; no failure emits an event.
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <exception>
#include <string>

#include "boundary.hpp"
#include "kelvo.h"
#include "kelvo/platform/tls/certificate.hpp"

extern "C" KELVO_API char* kelvo_oauth_loopback_tls_pem_json(char** out_error) {
  using namespace kelvo::ffi;
  clear_out_error(out_error);
  char* result = nullptr;
  const auto abort = contain_abort([&] {
    auto generated = kelvo::tls::generate_ephemeral_tls_certificate();
    if (!generated) {
      set_out_error(out_error, generated.error());
      return;
    }
    std::string document;
    try {
      boost::json::object object;
      object["certificate_pem"] = generated->certificate_pem;
      object["private_key_pem"] = generated->private_key_pem;
      document = boost::json::serialize(object);
    } catch (const std::exception& e) {
      set_out_error(out_error, std::string("loopback tls pem json encode: ") + e.what());
      return;
    }
    if (document.find('\0') != std::string::npos) {
      set_out_error_static(out_error, "loopback tls pem document contained interior NUL");
      return;
    }
    result = new_c_string(document);
  });
  if (abort) {
    set_out_error(out_error, "panic in kelvo_oauth_loopback_tls_pem_json: " + *abort);
    return nullptr;
  }
  return result;
}
