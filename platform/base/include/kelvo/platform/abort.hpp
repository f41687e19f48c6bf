// The abort of an operation: an exception carrying the text that reaches the host.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace kelvo {

// The one base of the exceptions the modules throw (aborts, refusals of the runtime, clients' and
// transports' failures); what() is the failure's text.
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Abort : public Exception {
 public:
  explicit Abort(const std::string& text) : Exception(text) {}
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
