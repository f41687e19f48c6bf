// The C boundary: error slots, argument checks and abort containment shared by every export.
//
// An export with an error slot goes like this:
//
//   extern "C" KELVO_API KelvoStatus kelvo_x(KelvoHandle* handle, const char* text, char** out_error) {
//     using namespace kelvo::ffi;
//     clear_out_error(out_error);                       // first, before any argument is looked at
//     if (handle == nullptr) return fail_static(out_error, "kelvo_x: handle must not be null",
//                                               KELVO_STATUS_INVALID_ARGUMENT);
//     auto copied = copy_text(text);                    // std::nullopt unless valid UTF-8
//     ...
//     auto abort = contain_abort([&] { ... the work, which may throw ... });
//     if (abort) {                                      // the abort's text (panic_message)
//       KELVO_ERROR(ev::field("message", ...), ev::field("panic_message", ev::display(*abort)),
//                   ev::field("op", "x"));
//       set_out_error(out_error, "panic in kelvo_x: " + *abort);
//       return KELVO_STATUS_FAILED;
//     }
//   }
//
// Nothing here emits events: call sites emit their own (their metadata is static per call site).
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kelvo::ffi {

// Stored instead of a text that holds a NUL byte.
inline constexpr std::string_view kNulByteText = "kelvo-ffi: error message contained NUL byte";

// Writes null into the slot when there is one. Never reads or releases what the slot held.
inline void clear_out_error(char** out_error) noexcept {
  if (out_error != nullptr) *out_error = nullptr;
}

// Stores a new NUL-terminated copy of text in the slot (released with kelvo_free_string); the text is
// discarded when the slot is null. A text holding a NUL byte is replaced by kNulByteText. Never throws: when
// memory runs out the slot stays null.
void set_out_error(char** out_error, std::string text) noexcept;
// The same for a fixed text; nothing is allocated when the slot is null.
void set_out_error_static(char** out_error, std::string_view text) noexcept;

// Helpers for the argument checks: store the fixed text and return the failure result.
template <class R>
R fail_static(char** out_error, std::string_view text, R result) noexcept {
  set_out_error_static(out_error, text);
  return result;
}

// A new malloc'd NUL-terminated copy of text (for texts the library returns); null when out of memory.
char* new_c_string(std::string_view text) noexcept;

// The text of a caught abort: what() of a std::exception, else "unknown panic payload".
std::string panic_message(const std::exception_ptr& payload) noexcept;

// Runs work and catches every exception it throws. Returns std::nullopt when work completed, else the
// abort's text. The payload is released before this returns.
template <class F>
std::optional<std::string> contain_abort(F&& work) noexcept {
  try {
    std::forward<F>(work)();
    return std::nullopt;
  } catch (...) {
    return panic_message(std::current_exception());
  }
}

// A copy of a NUL-terminated host text when it is valid UTF-8; std::nullopt otherwise (the caller checks
// for null first).
std::optional<std::string> copy_text(const char* text);

}  // namespace kelvo::ffi
