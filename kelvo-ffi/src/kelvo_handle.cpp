#include "kelvo_handle.hpp"

#include <mutex>
#include <unordered_map>

namespace kelvo::ffi {

namespace {

LiveHandles<KelvoHandle>& live() {
  static auto* registry =
      new LiveHandles<KelvoHandle>();  // never destroyed: exports may still run while the process exits
  return *registry;
}

}  // namespace

KelvoHandle* register_kelvo_handle(std::shared_ptr<KelvoHandle> handle) { return live().add(std::move(handle)); }

std::shared_ptr<KelvoHandle> pin_kelvo_handle(KelvoHandle* handle) noexcept { return live().pin(handle); }

std::shared_ptr<KelvoHandle> unregister_kelvo_handle(KelvoHandle* handle) noexcept { return live().take(handle); }

}  // namespace kelvo::ffi
