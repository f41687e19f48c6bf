/*
 * Finds a dependency by its identifier in a list of trees. Each overload walks its roots in order
 * and hands them to one of two recursive searches, const or mutable, which test a node before its
 * children. The first hit wins, so a duplicate identifier later in that order is never found. The
 * result is a borrowed pointer, or null when nothing matches.
 */
#include "kelvo/core/contracts.hpp"

namespace kelvo {

namespace {

// Example: for roots A, with children B and C, and D, the order is A, B, C, D; a child of B would
// come before C.
const Dependency* search(const Dependency& node, std::string_view id) {
  if (node.id() == id) return &node;
  for (const Dependency* child : node.children())
    if (const Dependency* found = search(*child, id)) return found;
  return nullptr;
}

// Goes through children_mut() where the const search uses children(), so a kind must list the same
// children in the same order in both for the lookups to agree.
Dependency* search_mut(Dependency& node, std::string_view id) {
  if (node.id() == id) return &node;
  for (Dependency* child : node.children_mut())
    if (Dependency* found = search_mut(*child, id)) return found;
  return nullptr;
}

}  // namespace

// Roots are dereferenced unchecked, here and in the other overloads, so none may be null. An empty
// span yields null.
const Dependency* find_dependency_by_identifier(std::span<const Dependency* const> roots,
                                                std::string_view id) {
  for (const Dependency* root : roots)
    if (const Dependency* found = search(*root, id)) return found;
  return nullptr;
}

const Dependency* find_dependency_by_identifier(std::span<Dependency* const> roots, std::string_view id) {
  for (const Dependency* root : roots)
    if (const Dependency* found = search(*root, id)) return found;
  return nullptr;
}

const Dependency* find_dependency_by_identifier(std::span<const std::unique_ptr<Dependency>> roots,
                                                std::string_view id) {
  for (const auto& root : roots)
    if (const Dependency* found = search(*root, id)) return found;
  return nullptr;
}

Dependency* find_dependency_by_identifier_mut(std::span<Dependency* const> roots, std::string_view id) {
  for (Dependency* root : roots)
    if (Dependency* found = search_mut(*root, id)) return found;
  return nullptr;
}

Dependency* find_dependency_by_identifier_mut(std::span<std::unique_ptr<Dependency>> roots,
                                              std::string_view id) {
  for (auto& root : roots)
    if (Dependency* found = search_mut(*root, id)) return found;
  return nullptr;
}

}  // namespace kelvo
