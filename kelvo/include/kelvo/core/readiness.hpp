// Readiness probes: one asynchronous check that keeps trying a target until it answers or the time is up.
// Components hold ReadinessCheck entries; every dependency kind has a default probe of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kelvo/platform/result.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo {

class ReadinessProbe {
 public:
  virtual ~ReadinessProbe() = default;
  // identifier names the waiting instance in events and in the error text; the result is success or the
  // probe's error text (its timeout text when the time is used up).
  virtual rt::awaitable<Result<void>> check(std::string identifier, std::string target,
                                            std::uint64_t timeout_ms) const = 0;
};

struct ReadinessCheck {
  std::string target;
  std::unique_ptr<ReadinessProbe> probe;
  std::uint64_t timeout_ms = 0;
};

}  // namespace kelvo
