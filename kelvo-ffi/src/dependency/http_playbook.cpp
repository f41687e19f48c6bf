// The HTTP stub playbook exports: verifying an applied playbook's requests (and, with the Kelvo handle,
// opening an ad-hoc playbook).
#include <fmt/format.h>

#include "boundary.hpp"
#include "handles.hpp"
#include "http_playbook.hpp"
#include "kelvo.h"
#include "kelvo/config/read.hpp"
#include "kelvo/http/playbook.hpp"
#include "kelvo/platform/events.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_ffi::dependency::http::playbook";
}

namespace ev = kelvo::events;

extern "C" KELVO_API KelvoStatus kelvo_http_playbook_verify(PlaybookHandle* handle, const char* verify_spec,
                                                            char** out_error) {
  using namespace kelvo::ffi;
  constexpr std::string_view prefix = "kelvo_http_playbook_verify: ";
  clear_out_error(out_error);
  if (handle == nullptr)
    return fail_static(out_error, "kelvo_http_playbook_verify: handle must not be null", 1);
  if (verify_spec == nullptr) {
    return fail_static(out_error, "kelvo_http_playbook_verify: verify_spec must not be null", 1);
  }
  auto text = copy_text(verify_spec);
  if (!text) return fail_static(out_error, "kelvo_http_playbook_verify: verify_spec is not valid UTF-8", 1);

  // Reading and checking the specification: errors without an event.
  KelvoStatus status = 0;
  kelvo::http::RequestCriteria criteria;
  kelvo::http::ExpectedCount expected;
  kelvo::http::ActivePlaybook* playbook = nullptr;
  auto abort = contain_abort([&] {
    auto spec = kelvo::config::read_http_verify_spec(*text);
    if (!spec) {
      set_out_error(out_error, fmt::format("{}parse failed: {}", prefix, spec.error()));
      status = 1;
      return;
    }
    auto refuse = [&](std::string why) {
      set_out_error(out_error, std::string(prefix) + why);
      status = 2;
    };
    if (spec->expected_count.has_value() == spec->minimum_count.has_value()) {
      return refuse("verify spec requires exactly one of expected_count or minimum_count");
    }
    auto method = supported_method(spec->method);
    if (!method) return refuse(method.error());
    if (!handle->playbook) return refuse("playbook is already dropped");
    playbook = dynamic_cast<kelvo::http::ActivePlaybook*>(handle->playbook.get());
    if (playbook == nullptr) return refuse("playbook handle is not an HTTP playbook");
    criteria = kelvo::http::RequestCriteria{std::move(*method), spec->url_path, std::nullopt};
    expected = spec->expected_count ? kelvo::http::ExpectedCount::exactly(*spec->expected_count)
                                    : kelvo::http::ExpectedCount::at_least(*spec->minimum_count);
  });
  if (abort) {
    set_out_error(out_error, "panic in kelvo_http_playbook_verify: " + *abort);
    return 2;
  }
  if (status != 0) return status;

  // The verification itself: a report or any abort is the failure text, with an event.
  std::optional<std::string> failure;
  abort = contain_abort([&] {
    auto ran = handle->runtime_handle->run(playbook->verify(std::move(criteria), expected));
    if (!ran) failure = ran.error();
  });
  if (abort) failure = std::move(abort);
  if (!failure) return 0;
  KELVO_ERROR(ev::message("playbook verify failed"), ev::field("error", ev::display(*failure)),
              ev::field("op", "http_playbook_verify"));
  set_out_error(out_error, std::string(prefix) + *failure);
  return 2;
}
