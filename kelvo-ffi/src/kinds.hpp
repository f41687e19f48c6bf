// The dependency kinds of this build: one line per kind in kinds.cpp. A configuration naming a kind that is
// not in the table is refused with not_built_text.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "kelvo/kinds/kind.hpp"

namespace kelvo::ffi {

std::span<const KindDescriptor* const> kind_table();

// The kind of that name; null when this build has none.
const KindDescriptor* find_kind(std::string_view name);

// The refusal of a kind whose module is not part of this build.
std::string not_built_text(std::string_view kind);

}  // namespace kelvo::ffi
