// A containerized component's open through the host interface, against a Docker daemon that is not there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "kelvo.h"
#include "kelvo_handle.hpp"
#include "matches.hpp"

namespace cfg = kelvo::config;

namespace {
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};
}  // namespace

// The Docker context of the open is made from the environment; the component's builder connects through it
// and fails at that step when no daemon answers on the socket DOCKER_HOST names.
TEST(ContainerizedComponentConfig, ADaemonThatIsNotThereFailsTheOpenAtTheConnection) {
  const std::string missing = "/tmp/kelvo-ffi-no-daemon-" + std::to_string(::getpid()) + ".sock";
  ScopedEnv host("DOCKER_HOST", ("unix://" + missing).c_str());
  for (const bool built : {false, true}) {
    cfg::ComponentConfig::Container container;
    container.identifier = "api";
    if (built) {
      container.containerfile = "FROM scratch\n";
    } else {
      container.image = "app:1";
    }
    cfg::MatchConfig match;
    match.components = std::vector<cfg::ComponentNode>{cfg::ComponentNode{{std::move(container)}, {}}};
    char* error = nullptr;
    KelvoHandle* handle =
        kelvo::ffi::open_kelvo_handle("cc", std::move(match), &error, kelvo::ffi::MatchBuilders::standard());
    EXPECT_EQ(handle, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error),
              "panic in kelvo_open: connect to container runtime: error connecting to Docker at unix://" +
                  missing + ": No such file or directory")
        << (built ? "built" : "pulled");
    kelvo_free_string(error);
  }
}
