// The process-wide registry of the host's log targets.
//
// Writers replace the whole target list atomically; delivery works on a counted snapshot and takes no lock.
// Each target counts the deliveries running into it, so a removal can wait until none is left.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo.h"

namespace kelvo::logging {

// What one log target receives for one event: texts that are its own for the length of the call (the
// dispatcher hands each target a separate copy).
struct LogLine {
  std::uint8_t level_index = 0;  // 0 error .. 4 trace
  const std::string* logger_name = nullptr;
  const std::string* message = nullptr;
  const std::string* file_name = nullptr;  // none: null
  std::uint64_t timestamp_ns = 0;
  std::uint32_t line = 0;
};

class LogTarget {
 public:
  LogTarget(KelvoLogTargetCallback callback, void* context) : callback_(callback), context_(context) {}
  LogTarget(const LogTarget&) = delete;
  LogTarget& operator=(const LogTarget&) = delete;

  // Calls the host's callback with the record's texts; skips the call when the logger name or the message
  // holds a NUL byte; a file name holding one is passed as null (with line 0).
  void deliver_log_record(const LogLine& record) const;

  // Delivers the record unless the target was removed, counting the delivery while it runs.
  void deliver_if_live(const LogLine& record) const;

  // Marks the target removed: no delivery that starts later calls it.
  void mark_removed() noexcept;
  // Waits until no delivery into this target is running, except those running on the calling thread
  // further up its stack (a callback that removes its own target does not wait for itself).
  void wait_for_deliveries() const noexcept;

 private:
  KelvoLogTargetCallback callback_;
  void* context_;
  mutable std::atomic<std::uint32_t> in_flight_{0};
  std::atomic<bool> removed_{false};
};

struct TargetEntry {
  std::shared_ptr<LogTarget> target;
  std::uint64_t key = 0;
};
using TargetList = std::vector<TargetEntry>;

// The current target list, in registration order; stays valid and unchanged while it is held.
std::shared_ptr<const TargetList> target_list_snapshot();

// Takes the entry with the key out of the list (a new list is installed in any case) and returns its
// target, marked removed; null without a key or when no entry had it.
std::shared_ptr<LogTarget> remove_log_target_key(std::optional<std::uint64_t> key);

}  // namespace kelvo::logging
