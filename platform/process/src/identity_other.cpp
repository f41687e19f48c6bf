// The process identity where no Linux files exist: the host id, and no start times (a taken pid counts as
// its process being alive).
#include <optional>
#include <string>

#include "identity_platform.hpp"
#include "kelvo/platform/process_identity.hpp"

namespace kelvo::process {

std::string platform_machine_id() {
  return host_id_text();
}

std::optional<std::string> process_start_time(std::int64_t) {
  return std::nullopt;
}

bool process_has_ended(std::int64_t) {
  return false;
}

}  // namespace kelvo::process
