// The dependency and component allow-lists that gate events of dependency and component code.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::logging {

// Entries in the order of the host's JSON array, trimmed, never empty, duplicates kept.
using AllowList = std::vector<std::string>;

// A JSON array of strings, with only JSON white space around it, to its strings trimmed of Unicode white
// space (empty ones dropped). Anything else gives an empty list.
AllowList parse_allow_list(std::string_view json);

// The values of the comma-separated pieces of text that begin with key (after trimming), each trimmed and
// stripped of the double quotes at both ends.
std::vector<std::string> extract_list_values(std::string_view text, std::string_view key);

// Whether some entry occurs (case-sensitive, as bytes) inside some name; false for an empty list.
bool allow_list_matches(const AllowList& allow_list, const std::vector<std::string>& names) noexcept;

// The current lists; a snapshot stays valid and unchanged while it is held.
std::shared_ptr<const AllowList> dependency_allow_list();
std::shared_ptr<const AllowList> component_allow_list();
void set_dependency_allow_list(AllowList list);
void set_component_allow_list(AllowList list);

}  // namespace kelvo::logging
