// State that belongs to one process: a child forked from a process that made it gets state of its own.
#pragma once

#include <atomic>
#include <cstdint>

#include "kelvo/platform/process_identity.hpp"

namespace kelvo::process {

// One T for each process, made at its first use in that process. A forked child inherits a copy of the
// parent's T whose entries name the parent's objects (threads, connections, handles) and whose mutexes
// another thread of the parent may have held at the fork; the child never uses or destroys that copy, it
// gets a new T. No T is ever destroyed: they may still be used while the process exits.
template <class T>
class PerProcess {
 public:
  constexpr PerProcess() noexcept = default;
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  T& get() {
    const std::int64_t self = this_pid();
    Entry* entry = current_.load(std::memory_order_acquire);
    while (entry == nullptr || entry->pid != self) {
      auto* fresh = new Entry{self};
      if (current_.compare_exchange_strong(entry, fresh, std::memory_order_acq_rel)) return fresh->value;
      delete fresh;  // another thread of this process was first; `entry` now holds its T
    }
    return entry->value;
  }

 private:
  struct Entry {
    std::int64_t pid;
    T value{};
  };
  std::atomic<Entry*> current_{nullptr};
};

}  // namespace kelvo::process
