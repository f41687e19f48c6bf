// Every exception the modules throw shares kelvo::Exception: one catch sees each of them with its text,
// and the boundary's containment reports that same text.
#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>
#include <functional>
#include <string>
#include <vector>

#include "boundary.hpp"
#include "kelvo/mssql/connection.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/aws/http.hpp"
#include "kelvo/platform/docker/client.hpp"
#include "kelvo/platform/http/client.hpp"
#include "kelvo/platform/runtime.hpp"

namespace {

// Pairs a function that throws one module's exception with the text expected from it, and puts
// each pair through two routes: a catch of the common base class, and contain_abort, which takes
// the function and returns the text. Both routes must give the same words, so a module's exception
// that leaves the base class or changes its text fails here under its case name.
struct Case {
  std::string name;
  std::function<void()> raise;
  std::string text;
};

// The http case passes no text: its "timed out" comes from the exception itself, made with an
// empty error code and true.
std::vector<Case> cases() {
  return {
      {"abort", [] { throw kelvo::Abort("[mssql:db] start failed"); }, "[mssql:db] start failed"},
      {"thread", [] { throw kelvo::rt::ThreadUnavailable("Resource temporarily unavailable"); },
       "Resource temporarily unavailable"},
      {"context", [] { throw kelvo::rt::ContextUnavailable("no io_context"); }, "no io_context"},
      {"docker", [] { throw kelvo::docker::DockerError(404, "No such container: x"); },
       "No such container: x"},
      {"http", [] { throw kelvo::net::Failure(kelvo::net::Step::connect, {}, true); }, "timed out"},
      {"aws",
       [] { throw kelvo::aws::TransportError(kelvo::aws::TransportError::Kind::Send, "connection refused"); },
       "connection refused"},
      {"mssql", [] { throw kelvo::mssql::ClientError("freetds connect failed: login failed", false, true); },
       "freetds connect failed: login failed"},
  };
}

TEST(ExceptionBase, OneCatchSeesEveryModulesExceptionWithItsText) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Stays empty if nothing is thrown, which fails the comparison because no case expects an
    // empty text.
    std::string caught;
    try {
      c.raise();
    } catch (const kelvo::Exception& e) {
      caught = e.what();
    } catch (...) {
      caught = "<not a kelvo::Exception>";
    }
    EXPECT_EQ(caught, c.text);
    // Calls raise a second time, so a case must throw the same on each call.
    EXPECT_EQ(kelvo::ffi::contain_abort(c.raise), c.text);
  }
}

}  // namespace
