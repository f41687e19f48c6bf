/*
 * Keeps the host's log targets in an immutable list that is swapped for a changed copy when a
 * target comes or goes, and a mutex-guarded map from the ids the host holds to the keys of list
 * entries. A delivery working on an older snapshot can still reach a target already taken out; the
 * target's removed flag stops that call, and its in-flight count lets the removal wait for calls
 * already running. The order is therefore: out of the list, flag set, then wait. A thread-local
 * chain of open deliveries keeps a callback that removes its own target from waiting for itself.
 */
#include "registry.hpp"

#include <mutex>
#include <unordered_map>

#include "kelvo/logging/logging.hpp"
#include "snapshot.hpp"

namespace kelvo::logging {

namespace {
// The deliveries running on this thread, innermost first (a callback may emit events that are delivered
// again, so several can be open at once).
struct ActiveDelivery {
  const LogTarget* target;
  ActiveDelivery* outer;
};
thread_local ActiveDelivery* t_active = nullptr;

// Links a stack-resident entry into the thread's chain and unlinks it on scope exit, also when the
// callback throws. The chain holds the address of entry_, so a guard must not be copied and guards
// must end in reverse order.
class ActiveGuard {
 public:
  explicit ActiveGuard(const LogTarget* target) : entry_{target, t_active} { t_active = &entry_; }
  ~ActiveGuard() { t_active = entry_.outer; }
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;

 private:
  ActiveDelivery entry_;
};

std::uint32_t deliveries_on_this_thread(const LogTarget* target) noexcept {
  std::uint32_t n = 0;
  for (const ActiveDelivery* a = t_active; a != nullptr; a = a->outer) {
    if (a->target == target) ++n;
  }
  return n;
}

// Created on first use and never destroyed: events may still be delivered while the process exits.
using TargetSlot = SnapshotSlot<TargetList>;
TargetSlot& target_slot() {
  static auto* slot = new TargetSlot(std::make_shared<const TargetList>());
  return *slot;
}

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::uint64_t> id_to_key;
};
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

// Starts at 1 because 0 is what the host gets for a failed registration.
std::atomic<std::uint64_t> g_next_id{1};
std::atomic<std::uint64_t> g_next_key{1};
}  // namespace

void LogTarget::deliver_log_record(const LogLine& record) const {
  const std::string& logger = *record.logger_name;
  const std::string& message = *record.message;
  // The callback takes C strings, so an embedded NUL would silently cut the text short.
  if (logger.find('\0') != std::string::npos) return;
  if (message.find('\0') != std::string::npos) return;
  const char* file = nullptr;
  if (record.file_name && record.file_name->find('\0') == std::string::npos) file = record.file_name->c_str();
  callback_(static_cast<std::uint32_t>(record.level_index) + 1, logger.c_str(), record.timestamp_ns,
            message.c_str(), file, file != nullptr ? record.line : 0, context_);
}

void LogTarget::deliver_if_live(const LogLine& record) const {
  struct InFlight {
    const LogTarget& t;
    explicit InFlight(const LogTarget& target) : t(target) {
      t.in_flight_.fetch_add(1, std::memory_order_seq_cst);
    }
    ~InFlight() {
      t.in_flight_.fetch_sub(1, std::memory_order_seq_cst);
      // A remover sets the flag before it looks at the count, so either it sees this delivery gone or
      // this delivery sees the flag and wakes it.
      if (t.removed_.load(std::memory_order_seq_cst)) t.in_flight_.notify_all();
    }
  } in_flight(*this);
  // Checked only after the count was raised: a remover that finds the count at zero has already
  // set the flag, so a delivery starting now must see it here.
  if (removed_.load(std::memory_order_seq_cst)) return;
  ActiveGuard active(this);
  deliver_log_record(record);
}

void LogTarget::mark_removed() noexcept {
  removed_.store(true, std::memory_order_seq_cst);
}

void LogTarget::wait_for_deliveries() const noexcept {
  // With one delivery on another thread and one open on this thread, the count is 2 and own is 1;
  // the loop ends when the count falls to 1.
  const std::uint32_t own = deliveries_on_this_thread(this);
  for (;;) {
    std::uint32_t n = in_flight_.load(std::memory_order_seq_cst);
    if (n <= own) return;
    // Returns once the count differs from n; the loop then reads it again, since new deliveries
    // may have raised it.
    in_flight_.wait(n, std::memory_order_seq_cst);
  }
}

std::shared_ptr<const TargetList> target_list_snapshot() {
  return target_slot().load();
}

std::shared_ptr<LogTarget> remove_log_target_key(std::optional<std::uint64_t> key) {
  if (!key) return nullptr;
  std::shared_ptr<LogTarget> removed;
  target_slot().update([&](const std::shared_ptr<const TargetList>& current) {
    TargetList next;
    next.reserve(current->size());
    for (const auto& e : *current) {
      if (e.key == *key) {
        removed = e.target;
      } else {
        next.push_back(e);
      }
    }
    return std::make_shared<const TargetList>(std::move(next));
  });
  // Set after the new list is in place, for deliveries that still hold the old one.
  if (removed) removed->mark_removed();
  return removed;
}

}  // namespace kelvo::logging

using namespace kelvo::logging;

extern "C" KELVO_API std::uint64_t kelvo_add_log_target(KelvoLogTargetCallback callback, void* context) {
  if (callback == nullptr) return 0;
  try {
    init_logging();
    const std::uint64_t id = g_next_id.fetch_add(1);
    auto target = std::make_shared<LogTarget>(callback, context);
    const std::uint64_t key = g_next_key.fetch_add(1);
    target_slot().update([&](const std::shared_ptr<const TargetList>& current) {
      TargetList next;
      next.reserve(current->size() + 1);
      next = *current;
      next.push_back(TargetEntry{target, key});
      return std::make_shared<const TargetList>(std::move(next));
    });
    // Carried out of the locked block so that the wait below runs without the registry mutex,
    // which a running callback may need.
    std::shared_ptr<LogTarget> replaced;
    {
      Registry& r = registry();
      std::lock_guard lock(r.mutex);
      auto [it, inserted] = r.id_to_key.try_emplace(id, key);
      if (!inserted) {
        // Only after the id counter wrapped around: the id now names the new target.
        const std::uint64_t old_key = it->second;
        it->second = key;
        replaced = remove_log_target_key(old_key);
      }
    }
    if (replaced) replaced->wait_for_deliveries();
    return id;
  } catch (...) {
    return 0;
  }
}

extern "C" KELVO_API void kelvo_remove_log_target(std::uint64_t id) {
  if (id == 0) return;
  try {
    std::shared_ptr<LogTarget> removed;
    {
      Registry& r = registry();
      std::lock_guard lock(r.mutex);
      auto it = r.id_to_key.find(id);
      if (it == r.id_to_key.end()) return;
      const std::uint64_t key = it->second;
      r.id_to_key.erase(it);
      removed = remove_log_target_key(key);
    }
    // Outside the registry mutex, so the deliveries waited for may register and remove targets themselves.
    if (removed) removed->wait_for_deliveries();
  } catch (...) {
  }
}
