#include "test_layers.hpp"

#include <fmt/format.h>
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::postgres::testing {

awaitable<void> RecordingLayer::start(std::uint16_t port, std::string database, std::string user,
                                      std::string password, std::string image, std::string tag,
                                      std::string container_name) {
  journal_->push_back("container start");
  starts_->push_back(StartArgs{port, database, user, password, image, tag, container_name});
  started_ = true;
  co_return;
}

awaitable<void> RecordingLayer::stop() {
  journal_->push_back("container stop");
  started_ = false;
  co_return;
}

awaitable<void> LocalServerLayer::start(std::uint16_t, std::string database, std::string user,
                                        std::string password, std::string, std::string, std::string) {
  journal_->push_back("container start");
  if (server_) co_return;
  server_ = std::make_unique<LocalPostgres>(LocalPostgresOptions{user, password, database});
  server_->start();
}

awaitable<void> LocalServerLayer::stop() {
  journal_->push_back("container stop");
  server_.reset();
  co_return;
}

std::optional<std::string> LocalServerLayer::connection_string() const {
  if (!server_) return std::nullopt;
  if (overridden_) return override_;
  return server_->connection_string();
}

awaitable<Result<void>> FixedProbe::check(std::string identifier, std::string target,
                                          std::uint64_t timeout_ms) const {
  journal_->push_back(fmt::format("probe {} {} {}", identifier, target, timeout_ms));
  if (error_) co_return make_error(*error_);
  co_return Result<void>{};
}

awaitable<void> RecordingDependency::start() {
  journal_->push_back(name_ + " start");
  co_return;
}
awaitable<void> RecordingDependency::stop() {
  journal_->push_back(name_ + " stop");
  co_return;
}
awaitable<void> RecordingDependency::soft_reset() {
  journal_->push_back(name_ + " soft reset");
  co_return;
}
awaitable<void> RecordingDependency::hard_reset() {
  journal_->push_back(name_ + " hard reset");
  co_return;
}

}  // namespace kelvo::postgres::testing
