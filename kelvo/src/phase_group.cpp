/*
 * Runs stop items as one group and sorts their failures: watched records each item's own exception
 * in a slot, and run_until_first_abort returns the one the group raised plus the others worth
 * logging.
 */
#include "phase_group.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::detail {

namespace {

awaitable<void> watched(awaitable<void> item, std::exception_ptr* slot) {
  try {
    co_await std::move(item);
  } catch (...) {
    *slot = std::current_exception();
    throw;
  }
}

// Just asio's operation_aborted counts; an item that turns its cancellation into another error is
// treated as a real abort.
bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& s) {
    return s.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

}  // namespace

awaitable<std::optional<GroupFailure>> run_until_first_abort(std::vector<awaitable<void>> items) {
  std::vector<std::exception_ptr> slots(items.size());
  std::vector<awaitable<void>> wrapped;
  wrapped.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) wrapped.push_back(watched(std::move(items[i]), &slots[i]));
  std::exception_ptr raised;
  try {
    co_await rt::run_all_until_error(std::move(wrapped));
  } catch (...) {
    raised = std::current_exception();
  }
  if (!raised) co_return std::nullopt;
  GroupFailure failure{raised, {}};
  // If item 0 raises, item 1 is cancelled and item 2 fails by itself, discarded holds index 2
  // alone.
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (slots[i] && slots[i] != raised && !is_cancellation(slots[i]))
      failure.discarded.emplace_back(i, slots[i]);
  co_return failure;
}

}  // namespace kelvo::detail
