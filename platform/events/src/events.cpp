/*
 * Holds the process-wide subscriber and level filter. Installing fills the subscriber slot once,
 * by compare-and-exchange, and then opens the filter; emit checks the filter and calls the
 * subscriber on the caller's thread.
 */
#include "kelvo/platform/events.hpp"

namespace kelvo::events {
namespace detail {
std::atomic<int> max_level{-1};
}  // namespace detail

namespace {
std::atomic<Subscriber> g_subscriber{nullptr};
std::atomic<int> g_level_when_installed{-1};
}  // namespace

bool install_subscriber(Subscriber subscriber, Level initial_level) noexcept {
  Subscriber expected = nullptr;
  if (subscriber == nullptr || !g_subscriber.compare_exchange_strong(expected, subscriber)) return false;
  g_level_when_installed.store(static_cast<int>(initial_level));
  // Comes after the slot is filled, so that call sites start building events only once there is a
  // receiver.
  detail::max_level.store(static_cast<int>(initial_level));
  return true;
}

bool subscriber_installed() noexcept {
  return g_subscriber.load() != nullptr;
}

void set_max_level(Level level) noexcept {
  if (!subscriber_installed()) return;
  detail::max_level.store(static_cast<int>(level));
}

std::optional<Level> max_level() noexcept {
  int v = detail::max_level.load();
  if (v < 0) return std::nullopt;
  return static_cast<Level>(v);
}

void emit(const Metadata& metadata, std::span<const Field> fields) noexcept {
  // The macros have checked this already; direct callers have not.
  if (!enabled(metadata.level)) return;
  Subscriber s = g_subscriber.load(std::memory_order_acquire);
  if (s == nullptr) return;
  try {
    // The event only refers to the caller's metadata and fields, so a subscriber must copy what it
    // keeps.
    s(Event{metadata, fields});
  } catch (...) {
    // A subscriber never lets an exception reach the code that logged.
  }
}

void emit(const Metadata& metadata, std::initializer_list<Field> fields) noexcept {
  emit(metadata, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace kelvo::events
