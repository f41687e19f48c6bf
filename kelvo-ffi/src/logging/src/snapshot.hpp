// A process-wide slot holding an immutable value that readers take counted snapshots of without a lock and
// that writers replace as a whole.
//
// A reader announces itself in one of two counters (chosen by the current epoch), loads the node pointer,
// copies the node's shared_ptr (an atomic increment, no allocation) and leaves. A writer installs a new node,
// then waits until every reader that could still hold the old node pointer has left (it flips the epoch
// twice and waits for each counter to drain), and only then frees the old node. Readers never wait; a
// writer waits only for the few instructions of the readers' copy, never for what they do with their
// snapshot. Writers are serialised among themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace kelvo::logging {

template <class T>
class SnapshotSlot {
 public:
  explicit SnapshotSlot(std::shared_ptr<const T> initial) : node_(new Node{std::move(initial)}) {}
  SnapshotSlot(const SnapshotSlot&) = delete;
  SnapshotSlot& operator=(const SnapshotSlot&) = delete;
  // Slots live until the process ends; the current node is released with the slot.
  ~SnapshotSlot() { delete node_.load(); }

  std::shared_ptr<const T> load() const noexcept {
    const std::uint32_t e = epoch_.load(std::memory_order_seq_cst) & 1u;
    readers_[e].fetch_add(1, std::memory_order_seq_cst);
    std::shared_ptr<const T> copy = node_.load(std::memory_order_seq_cst)->value;
    readers_[e].fetch_sub(1, std::memory_order_release);
    return copy;
  }

  void store(std::shared_ptr<const T> value) {
    update([&](const std::shared_ptr<const T>&) { return std::move(value); });
  }

  // Replaces the value with change(current) as one step against other writers.
  template <class Change>
  void update(Change&& change) {
    std::lock_guard lock(writer_mutex_);
    Node* current = node_.load(std::memory_order_seq_cst);
    auto next = std::make_unique<Node>(Node{change(current->value)});
    Node* old = node_.exchange(next.release(), std::memory_order_seq_cst);
    wait_for_readers();
    delete old;
  }

 private:
  struct Node {
    std::shared_ptr<const T> value;
  };

  void wait_for_readers() noexcept {
    for (int round = 0; round < 2; ++round) {
      const std::uint32_t previous = epoch_.fetch_add(1, std::memory_order_seq_cst) & 1u;
      while (readers_[previous].load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
  }

  std::atomic<Node*> node_;
  mutable std::atomic<std::uint32_t> readers_[2] = {0, 0};
  std::atomic<std::uint32_t> epoch_{0};
  std::mutex writer_mutex_;
};

}  // namespace kelvo::logging
