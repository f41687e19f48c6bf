/*
 * Checks a parsed match configuration against name forms and byte limits and gives back the text
 * of the first failed rule, or nullopt. check_match_config takes the network name, then the
 * dependency trees, then the component trees, parent before children, and passes down a path such
 * as dependencies[0].children[1] that error texts use to name the place. An optional name is
 * tested for presence first, then for length, then for its form. One DependencyWalk is shared by
 * all dependency trees, so a repeated identifier is found across them.
 */
#include "limits.hpp"

#include <map>
#include <variant>

#include <fmt/format.h>

#include "kelvo/config/json_reader.hpp"
#include "kelvo/platform/url.hpp"

namespace kelvo::config {
namespace {

using json::quote_bounded;

// Plain ASCII ranges, independent of the locale; a byte of a multi-byte UTF-8 character falls
// outside them and is refused by the callers.
bool is_lower_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool is_alnum(char c) {
  return is_lower_alnum(c) || (c >= 'A' && c <= 'Z');
}

// Docker's container name rule: [a-zA-Z0-9][a-zA-Z0-9_.-]+ (two characters at least).
bool valid_container_name(std::string_view name) {
  // The size test comes first because front() on an empty view is undefined. `a` fails here, `a1`
  // passes.
  if (name.size() < 2 || !is_alnum(name.front())) return false;
  for (char c : name) {
    if (!is_alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// A path component of an image name: [a-z0-9]+ joined by ".", "_", "__" or a run of "-".
bool valid_path_component(std::string_view part) {
  // With a letter or digit at both ends, each separator run found below lies between two words;
  // `-a`, `a.` and the empty part between two slashes stop here.
  if (part.empty() || !is_lower_alnum(part.front()) || !is_lower_alnum(part.back())) return false;
  for (std::size_t i = 0; i < part.size();) {
    if (is_lower_alnum(part[i])) {
      ++i;
      continue;
    }
    // Takes the whole run up to the next letter or digit: in `a__b` i is 1 and end becomes 3, so
    // the separator is `__`.
    std::size_t end = i;
    while (end < part.size() && !is_lower_alnum(part[end])) ++end;
    const std::string_view separator = part.substr(i, end - i);
    const bool dashes = separator.find_first_not_of('-') == std::string_view::npos;
    // Whatever is not a lower-case letter or digit counts as separator text, so this line also
    // refuses `aBc` (for `B`) and `app:1` (for `:`), besides runs such as `._` and `___`.
    if (separator != "." && separator != "_" && separator != "__" && !dashes) return false;
    i = end;
  }
  return true;
}

// A registry host: dot-separated labels of letters, digits and inner "-", or a bracketed IPv6 address;
// then an optional ":port".
bool valid_domain(std::string_view domain) {
  const auto address = split_host_port(domain);
  if (!address) return false;
  if (const auto& port = address->port;
      port && (port->empty() || port->find_first_not_of("0123456789") != std::string::npos)) {
    return false;
  }
  const std::string_view host = address->host;
  if (address->bracketed) {
    return !host.empty() && host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
  }
  if (host.empty()) return false;
  // The bound is <= so that a trailing dot is seen: for `a.` begin reaches 2, equal to the size,
  // and the empty last label is refused. After a normal last label begin is size + 1 and the loop
  // ends.
  for (std::size_t begin = 0; begin <= host.size();) {
    const auto dot = std::min(host.find('.', begin), host.size());
    const std::string_view label = host.substr(begin, dot - begin);
    if (label.empty() || !is_alnum(label.front()) || !is_alnum(label.back())) return false;
    for (char c : label) {
      if (!is_alnum(c) && c != '-') return false;
    }
    begin = dot + 1;
  }
  return true;
}

// An image name as Docker's reference grammar has it: an optional registry host (a first component holding
// "." or ":", "localhost", or an upper-case letter), then lower-case path components joined by "/".
bool valid_image_name(std::string_view name) {
  // Without a slash the whole text is the path, so `localhost:5000` alone is refused for its
  // colon. `library/app` has no host mark and stays whole; `localhost:5000/app` is split into a
  // checked host and the path `app`.
  std::string_view path = name;
  if (const auto slash = name.find('/'); slash != std::string_view::npos) {
    const std::string_view first = name.substr(0, slash);
    bool upper = false;
    for (char c : first) upper = upper || (c >= 'A' && c <= 'Z');
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost" || upper) {
      if (!valid_domain(first)) return false;
      path = name.substr(slash + 1);
    }
  }
  // As in valid_domain, <= lets a trailing slash produce an empty last component, which
  // valid_path_component refuses.
  for (std::size_t begin = 0; begin <= path.size();) {
    const auto slash = std::min(path.find('/', begin), path.size());
    if (!valid_path_component(path.substr(begin, slash - begin))) return false;
    begin = slash + 1;
  }
  return true;
}

// A tag: [A-Za-z0-9_][A-Za-z0-9_.-]*.
bool valid_image_tag(std::string_view tag) {
  if (tag.empty() || (!is_alnum(tag.front()) && tag.front() != '_')) return false;
  for (char c : tag) {
    if (!is_alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// A value exactly at the limit passes: 128 bytes are accepted for an identifier, 129 are not.
// Bytes are counted, not characters.
std::optional<std::string> too_long(std::string_view where, std::string_view what, std::string_view value,
                                    std::size_t limit) {
  if (value.size() <= limit) return std::nullopt;
  return fmt::format("{}: the {} {} is {} bytes long; at most {} are accepted", where, what,
                     quote_bounded(value), value.size(), limit);
}

std::optional<std::string> check_identifier(std::string_view where, const std::string& identifier) {
  return too_long(where, "identifier", identifier, max_identifier_bytes);
}

std::optional<std::string> check_network(std::string_view where, const std::optional<std::string>& network) {
  if (!network) return std::nullopt;
  if (auto failed = too_long(where, "network name", *network, max_network_name_bytes)) return failed;
  if (network->empty()) return fmt::format("{}: the network name must not be empty", where);
  return std::nullopt;
}

std::optional<std::string> check_container_name(std::string_view where,
                                                const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  if (auto failed = too_long(where, "container name", *name, max_container_name_bytes)) return failed;
  if (!valid_container_name(*name)) {
    return fmt::format(
        "{}: the container name {} is not one Docker accepts: a letter or digit, then at least one letter, "
        "digit, '_', '.' or '-' ([a-zA-Z0-9][a-zA-Z0-9_.-]+)",
        where, quote_bounded(*name));
  }
  return std::nullopt;
}

std::optional<std::string> check_image_name(std::string_view where, const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  if (auto failed = too_long(where, "image name", *name, max_image_name_bytes)) return failed;
  if (!valid_image_name(*name)) {
    return fmt::format(
        "{}: the image name {} is not a valid image reference name: lower-case letters and digits in "
        "components joined by '/', each component's words joined by '.', '_', '__' or '-', and an optional "
        "registry host (with a port) first; without a tag",
        where, quote_bounded(*name));
  }
  return std::nullopt;
}

std::optional<std::string> check_image_tag(std::string_view where, const std::optional<std::string>& tag) {
  if (!tag) return std::nullopt;
  if (auto failed = too_long(where, "image tag", *tag, max_image_tag_bytes)) return failed;
  if (!valid_image_tag(*tag)) {
    return fmt::format(
        "{}: the image tag {} is not a valid tag: letters, digits, '_', '.' and '-', not beginning with '.' "
        "or '-'",
        where, quote_bounded(*tag));
  }
  return std::nullopt;
}

// The dependency kinds are different structs, so requires probes each member at compile time and
// if constexpr drops the branch for a kind without it. A new kind is checked through these member
// names alone; a name or tag stored under another one is not looked at.
template <class Kind>
std::optional<std::string> check_dependency_names(std::string_view where, const Kind& kind) {
  if (auto failed = check_identifier(where, kind.identifier)) return failed;
  if constexpr (requires { kind.container_name; }) {
    if (auto failed = check_container_name(where, kind.container_name)) return failed;
  }
  if constexpr (requires { kind.image_name; }) {
    if (auto failed = check_image_name(where, kind.image_name)) return failed;
  }
  if constexpr (requires { kind.image_tag; }) {
    if (auto failed = check_image_tag(where, kind.image_tag)) return failed;
  }
  if constexpr (requires { kind.image; }) {  // the tag, beside image_name
    if (auto failed = check_image_tag(where, kind.image)) return failed;
  }
  return std::nullopt;
}

struct DependencyWalk {
  // Keys are views, so the strings identifier() refers to must outlive the walk; the paths are
  // copied, as the callers pass temporaries.
  std::map<std::string_view, std::string> first_with;  // identifier -> where it was first seen

  std::optional<std::string> visit(const DependencyNode& node, const std::string& where) {
    // Names go first, so an identifier is within its length limit before it enters the map.
    if (auto failed = std::visit([&](const auto& kind) { return check_dependency_names(where, kind); },
                                 node.config.value)) {
      return failed;
    }
    const std::string& identifier = node.config.identifier();
    // try_emplace leaves an existing entry alone, so seen->second is the earlier place: with `db`
    // at dependencies[0] and at dependencies[1].children[0], the text names both in that order.
    const auto [seen, added] = first_with.try_emplace(identifier, where);
    if (!added) {
      return fmt::format(
          "{} and {} have the same identifier {}: each dependency needs an identifier of its own",
          seen->second, where, quote_bounded(identifier));
    }
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      if (auto failed = visit(node.children[i], fmt::format("{}.children[{}]", where, i))) return failed;
    }
    return std::nullopt;
  }
};

// Keeps no map as DependencyWalk does: component identifiers are held to the length limit and not
// compared with one another.
std::optional<std::string> visit_component(const ComponentNode& node, const std::string& where) {
  if (auto failed = check_identifier(where, node.config.identifier())) return failed;
  if (const auto* container = std::get_if<ComponentConfig::Container>(&node.config.value)) {
    if (auto failed = check_network(where, container->network)) return failed;
  }
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    if (auto failed = visit_component(node.children[i], fmt::format("{}.children[{}]", where, i)))
      return failed;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_match_config(const MatchConfig& config) {
  if (auto failed = check_network("network", config.network)) return failed;
  if (config.dependencies) {
    DependencyWalk walk;
    for (std::size_t i = 0; i < config.dependencies->size(); ++i) {
      if (auto failed = walk.visit((*config.dependencies)[i], fmt::format("dependencies[{}]", i)))
        return failed;
    }
  }
  if (config.components) {
    for (std::size_t i = 0; i < config.components->size(); ++i) {
      if (auto failed = visit_component((*config.components)[i], fmt::format("components[{}]", i)))
        return failed;
    }
  }
  return std::nullopt;
}

}  // namespace kelvo::config
