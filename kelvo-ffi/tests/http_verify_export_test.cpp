// kelvo_http_playbook_verify: argument checks, request checks and kind recognition, up to the point
// where a stub server would be asked.
#include <gtest/gtest.h>

#include <cstdlib>

#include "handles.hpp"
#include "kelvo.h"
#include "kelvo/http/playbook.hpp"

namespace {

// A playbook of another kind.
struct OtherPlaybook final : kelvo::ActivePlaybook {
  std::string_view id() const override { return "other"; }
  void release() override {}
};

struct Outcome {
  KelvoStatus status;
  std::string error;
};

// Calls the export with an error slot that holds a bogus address and returns status and text
// together. If the export left the slot untouched, reading the text here would crash instead of
// passing unnoticed.
Outcome verify(PlaybookHandle* handle, const char* spec) {
  char* err = reinterpret_cast<char*>(0x1);  // overwritten with null on entry, never released
  KelvoStatus s = kelvo_http_playbook_verify(handle, spec, &err);
  Outcome o{s, err ? err : ""};
  kelvo_free_string(err);
  return o;
}

// Walks through the refusals of the export with three live handles: an HTTP playbook without
// mappings, a playbook of another kind, and a handle whose playbook is null.
TEST(HttpVerifyExport, Refusals) {
  auto runtime = kelvo::ffi::HandleRuntime::create();
  ASSERT_TRUE(runtime.ok());
  // An HTTP playbook that owns no mapping: verification stops before any request.
  PlaybookHandle* http = kelvo::ffi::make_playbook_handle(
      *runtime, std::make_unique<kelvo::http::ActivePlaybook>(
                    "pb", "http://127.0.0.1:1/__admin", std::vector<kelvo::http::AppliedMapping>{},
                    std::vector<kelvo::http::Expectation>{}, std::nullopt));
  PlaybookHandle* other = kelvo::ffi::make_playbook_handle(*runtime, std::make_unique<OtherPlaybook>());
  PlaybookHandle* empty = kelvo::ffi::make_playbook_handle(*runtime, nullptr);  // its playbook is gone

  const std::string p = "kelvo_http_playbook_verify: ";
  struct Case {
    PlaybookHandle* handle;
    const char* spec;
    KelvoStatus status;
    std::string error;
  };
  // Status 1 marks bad arguments and specs that do not parse; status 2 marks requests that parsed
  // but cannot be carried out. The method is upper-cased before it is judged, so "patch" is
  // refused as PATCH and "put" is accepted as PUT. In the last row minimum_count 0 would be met by
  // no requests at all, yet verification still fails because the playbook owns no such mapping.
  const Case cases[] = {
      {nullptr, "{}", 1, p + "handle must not be null"},
      {http, nullptr, 1, p + "verify_spec must not be null"},
      {http, "\xff", 1, p + "verify_spec is not valid UTF-8"},
      {http, R"({"url_path":"/a","expected_count":1})", 1, p + "parse failed: missing field `method`"},
      {http, R"({"method":"GET","url_path":"/a"})", 2,
       p + "verify spec requires exactly one of expected_count or minimum_count"},
      {http, R"({"method":"GET","url_path":"/a","expected_count":1,"minimum_count":1})", 2,
       p + "verify spec requires exactly one of expected_count or minimum_count"},
      {http, R"({"method":"patch","url_path":"/a","expected_count":1})", 2,
       p + "unsupported HTTP method: PATCH"},
      {empty, R"({"method":"GET","url_path":"/a","expected_count":1})", 2, p + "playbook is already dropped"},
      {other, R"({"method":"GET","url_path":"/a","expected_count":1})", 2,
       p + "playbook handle is not an HTTP playbook"},
      {http, R"({"method":"put","url_path":"/a","minimum_count":0})", 2,
       p + "\n\nPlaybook verification failed for: PUT /a\n\n  This playbook does not own a mapping for PUT "
           "/a.\n\n  "
           "Registered mappings:\n  (none)\n"},
  };
  for (const auto& c : cases) {
    auto o = verify(c.handle, c.spec);
    EXPECT_EQ(o.status, c.status) << (c.spec ? c.spec : "null");
    // The parser may add a position after its message, so parse failures are compared by prefix
    // and the other texts in full.
    if (c.error.find("parse failed") != std::string::npos) {
      EXPECT_TRUE(o.error.starts_with(c.error)) << o.error;
    } else {
      EXPECT_EQ(o.error, c.error) << (c.spec ? c.spec : "null");
    }
  }
  // With no error slot there is nowhere to put a text; the status alone must come back.
  EXPECT_EQ(kelvo_http_playbook_verify(nullptr, nullptr, nullptr), 1);
  // The refusals left the handles alive, so all three still have to be dropped, and dropping the
  // one without a playbook succeeds as well.
  for (PlaybookHandle* h : {http, other, empty})
    EXPECT_EQ(kelvo_active_playbook_drop(h, nullptr), KELVO_STATUS_OK);
}

}  // namespace
