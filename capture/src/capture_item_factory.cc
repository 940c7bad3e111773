/*
 * Binds the library to the host's device and keeps the list of live capture items. A create call
 * asks the runtime for a capture target, wraps it in an item, starts it and lists it; a null
 * result means that one of these steps failed. The list mutex covers starting, listing and
 * deletion, so an item found in the list is already capturing. Deleting an item stops it and may
 * wait for its handlers, and other callers of the list wait that long too.
 */
#include "capture_item_factory.h"

#include <new>

#include "capture_item_imp.h"

namespace ralto_uwp_capture {

namespace wgc = wingfx::capture;

capture_item_factory::capture_item_factory(ID3D11Device* device) {
  if (device == nullptr) return;
  device_ = device;
  device_->AddRef();
  // On failure the pointer stays null, which makes ok() false and both create calls return null.
  if (FAILED(wgc::CreateDirect3D11DeviceFromDXGIDevice(device_, &runtime_device_))) runtime_device_ = nullptr;
  device_->GetImmediateContext(&context_);
  // The host's calls and every item's handler share this context.
  if (context_ != nullptr) context_->SetMultithreadProtected(1);
}

capture_item_factory::~capture_item_factory() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Items go before the runtime device is closed, because their sessions and pools run on it.
    for (capture_item_inf* item : items_) delete item;
    items_.clear();
  }
  if (runtime_device_ != nullptr) {
    runtime_device_->Close();
    runtime_device_->Release();
  }
  if (context_ != nullptr) context_->Release();
  if (device_ != nullptr) device_->Release();
}

capture_item_inf* capture_item_factory::CreateItemForWindow(HWND window, int32_t, bool to_memory, bool client_only,
                                                            bool blend) {
  if (runtime_device_ == nullptr) return nullptr;
  wgc::GraphicsCaptureItem* item = nullptr;
  if (FAILED(wgc::CreateForWindow(window, &item)) || item == nullptr) return nullptr;
  capture_item_inf* made = nullptr;
  // The item sizes its first pool buffers from this size, so a target with no area is refused
  // here.
  if (item->Size().Width != 0 && item->Size().Height != 0) {
    made = CreateAndStart(item, nullptr, window, client_only, blend, to_memory);
  }
  // The capture item took its own reference in its constructor, so this one is dropped whether or
  // not creation worked.
  item->Release();
  return made;
}

capture_item_inf* capture_item_factory::CreateItemForMonitor(HMONITOR monitor, int32_t, bool to_memory) {
  if (runtime_device_ == nullptr) return nullptr;
  wgc::GraphicsCaptureItem* item = nullptr;
  if (FAILED(wgc::CreateForMonitor(monitor, &item)) || item == nullptr) return nullptr;
  capture_item_inf* made = nullptr;
  if (item->Size().Width != 0 && item->Size().Height != 0) {
    made = CreateAndStart(item, monitor, nullptr, false, false, to_memory);
  }
  item->Release();
  return made;
}

capture_item_inf* capture_item_factory::CreateAndStart(wgc::GraphicsCaptureItem* item, HMONITOR monitor, HWND window,
                                                       bool client_only, bool blend, bool to_memory) {
  auto* made = new (std::nothrow) capture_item_imp(runtime_device_, item, monitor, window, client_only, blend, to_memory);
  if (made == nullptr) return nullptr;
  // A constructor that failed has already stopped the item, so only the delete remains.
  if (!made->started()) {
    delete made;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!made->StartCapture()) {
    delete made;  // an item that does not capture is neither listed nor handed out
    return nullptr;
  }
  items_.push_back(made);
  return made;
}

void capture_item_factory::ReleaseItem(capture_item_inf* item) {
  if (item == nullptr) return;
  std::lock_guard<std::mutex> lock(mu_);
  bool listed = false;
  for (auto it = items_.begin(); it != items_.end();) {
    if (*it == item) {
      it = items_.erase(it);
      listed = true;
    } else {
      ++it;
    }
  }
  // Only addresses are compared above, so an unknown or already released pointer is ignored
  // without being dereferenced.
  if (listed) delete item;
}

bool capture_item_factory::Owns(capture_item_inf* item) {
  std::lock_guard<std::mutex> lock(mu_);
  for (capture_item_inf* listed : items_) {
    if (listed == item) return true;
  }
  return false;
}

}  // namespace ralto_uwp_capture
