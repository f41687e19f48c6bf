// Running the items of a stop phase until the first abort.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::detail {

struct GroupFailure {
  std::exception_ptr raised;  // the first abort, to be raised again
  // Aborts of other items that are not the mere result of their cancellation, by item index.
  std::vector<std::pair<std::size_t, std::exception_ptr>> discarded;
};

// Runs the items concurrently on the caller's strand. The first abort ends the group: the other items are
// cancelled and no longer driven. Yields nothing when every item completed.
awaitable<std::optional<GroupFailure>> run_until_first_abort(std::vector<awaitable<void>> items);

}  // namespace kelvo::detail
