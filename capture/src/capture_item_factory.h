// Binds the library to the host's Direct3D 11 device and creates, starts, lists and destroys
// capture items.
//
// Any host thread may call. The list mutex serialises creation, release and destruction; the
// getters take no lock.
#pragma once

#include <list>
#include <mutex>

#include "capture_interfaces.h"
#include "wingfx/capture.h"

namespace ralto_uwp_capture {

class capture_item_imp;

class capture_item_factory : public capture_item_factory_inf {
 public:
  // Null unless the device could be bound (see ok()).
  explicit capture_item_factory(ID3D11Device* device);
  ~capture_item_factory() override;
  capture_item_factory(const capture_item_factory&) = delete;
  capture_item_factory& operator=(const capture_item_factory&) = delete;

  // Whether construction bound the device, its context and the runtime device.
  bool ok() const { return runtime_device_ != nullptr && context_ != nullptr; }

  capture_item_inf* CreateItemForWindow(HWND window, int32_t reserved, bool to_memory, bool client_only,
                                        bool blend) override;
  capture_item_inf* CreateItemForMonitor(HMONITOR monitor, int32_t reserved, bool to_memory) override;
  void ReleaseItem(capture_item_inf* item) override;
  ID3D11Device* GetD3DDevice() override { return device_; }
  ID3D11DeviceContext* GetD3DContext() override { return context_; }

  // Whether the item was made by this factory and is still listed.
  bool Owns(capture_item_inf* item);

 private:
  capture_item_inf* CreateAndStart(wingfx::capture::GraphicsCaptureItem* item, HMONITOR monitor, HWND window,
                                   bool client_only, bool blend, bool to_memory);

  std::list<capture_item_inf*> items_;
  std::mutex mu_;
  ID3D11Device* device_ = nullptr;
  ID3D11DeviceContext* context_ = nullptr;
  wingfx::capture::IDirect3DDevice* runtime_device_ = nullptr;
};

}  // namespace ralto_uwp_capture
