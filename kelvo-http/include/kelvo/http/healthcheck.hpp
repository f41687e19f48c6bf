// The default readiness probe of the HTTP stub dependency: ready once GET <admin>/mappings answers 2xx.
#pragma once

#include <optional>
#include <string>

#include "kelvo/core/readiness.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::http {

class HttpReadinessProbe final : public ReadinessProbe {
 public:
  explicit HttpReadinessProbe(std::optional<std::string> admin_ca_pem = std::nullopt)
      : admin_ca_pem_(std::move(admin_ca_pem)) {}
  // target: the admin URL. Tries every 100 ms until a 2xx answer or the time limit, each attempt bounded by
  // the time left; then the error text "readiness timed out identifier=<identifier> deadline=<limit>".
  awaitable<Result<void>> check(std::string identifier, std::string target,
                                std::uint64_t timeout_ms) const override;

 private:
  std::optional<std::string> admin_ca_pem_;
};

}  // namespace kelvo::http
