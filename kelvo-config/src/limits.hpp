// What a configuration must hold beyond its shape: names Docker accepts, within lengths that keep every
// request and every text small, and one identifier per dependency.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/config/records.hpp"

namespace kelvo::config {

// The longest identifier (in bytes) of a dependency or a component.
inline constexpr std::size_t max_identifier_bytes = 128;
// The longest container name and network name (in bytes).
inline constexpr std::size_t max_container_name_bytes = 253;
inline constexpr std::size_t max_network_name_bytes = 255;
// Docker's own limits of an image reference: the name (registry host included) and the tag.
inline constexpr std::size_t max_image_name_bytes = 255;
inline constexpr std::size_t max_image_tag_bytes = 128;
// The first failed rule of the configuration, as a text naming where it is; none when every rule holds.
std::optional<std::string> check_match_config(const MatchConfig& config);

}  // namespace kelvo::config
