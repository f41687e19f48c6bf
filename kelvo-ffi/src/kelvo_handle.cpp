#include "kelvo_handle.hpp"

#include <mutex>
#include <unordered_map>

namespace kelvo::ffi {

namespace {

struct LiveHandles {
  std::mutex m;
  std::unordered_map<KelvoHandle*, std::shared_ptr<KelvoHandle>> handles;
};

LiveHandles& live() {
  static auto* registry =
      new LiveHandles();  // never destroyed: exports may still run while the process exits
  return *registry;
}

}  // namespace

KelvoHandle* register_kelvo_handle(std::shared_ptr<KelvoHandle> handle) {
  auto& r = live();
  KelvoHandle* key = handle.get();
  std::lock_guard lock(r.m);
  r.handles.emplace(key, std::move(handle));
  return key;
}

std::shared_ptr<KelvoHandle> pin_kelvo_handle(KelvoHandle* handle) noexcept {
  if (handle == nullptr) return nullptr;
  auto& r = live();
  std::lock_guard lock(r.m);
  auto it = r.handles.find(handle);
  return it == r.handles.end() ? nullptr : it->second;
}

std::shared_ptr<KelvoHandle> unregister_kelvo_handle(KelvoHandle* handle) noexcept {
  if (handle == nullptr) return nullptr;
  auto& r = live();
  std::lock_guard lock(r.m);
  auto it = r.handles.find(handle);
  if (it == r.handles.end()) return nullptr;
  auto out = std::move(it->second);
  r.handles.erase(it);
  return out;
}

}  // namespace kelvo::ffi
