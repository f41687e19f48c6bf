// The lock-free snapshot slot under concurrent readers and writers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "snapshot.hpp"

namespace {

using kelvo::logging::SnapshotSlot;

TEST(SnapshotSlot, ReadersSeeWholeValuesWhileWritersReplaceThem) {
  // Each value is a vector whose elements all equal its size: a torn or freed value shows as a mismatch
  // (or as a use after free under the sanitizers).
  SnapshotSlot<std::vector<int>> slot(std::make_shared<const std::vector<int>>());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto snap = slot.load();
        for (int v : *snap) {
          if (v != static_cast<int>(snap->size())) bad.fetch_add(1);
        }
        reads.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        slot.update([](const std::shared_ptr<const std::vector<int>>& cur) {
          const int n = static_cast<int>(cur->size() % 50) + 1;
          return std::make_shared<const std::vector<int>>(static_cast<std::size_t>(n), n);
        });
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

TEST(SnapshotSlot, UpdatesAreNotLost) {
  SnapshotSlot<int> slot(std::make_shared<const int>(0));
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        slot.update(
            [](const std::shared_ptr<const int>& cur) { return std::make_shared<const int>(*cur + 1); });
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(*slot.load(), 4000);
}

TEST(SnapshotSlot, ASnapshotOutlivesItsReplacement) {
  SnapshotSlot<int> slot(std::make_shared<const int>(1));
  auto old = slot.load();
  slot.store(std::make_shared<const int>(2));
  EXPECT_EQ(*old, 1);
  EXPECT_EQ(*slot.load(), 2);
}

}  // namespace
