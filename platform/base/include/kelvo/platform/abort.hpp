// The abort of an operation: an exception carrying the text that reaches the host.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace kelvo {

class Abort : public std::runtime_error {
 public:
  explicit Abort(const std::string& text) : std::runtime_error(text) {}
};

// The text of an abort in flight: what() of a std::exception, else "unknown panic payload".
inline std::string abort_text(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown panic payload";
}

}  // namespace kelvo
