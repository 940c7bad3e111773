// The three object kinds the C interface hands out as opaque handles.
#pragma once

#include <cstdint>

#include "wingfx/d3d11.h"

namespace ralto_uwp_capture {

// One captured image. Not locked: one thread at a time.
class capture_frame_inf {
 public:
  virtual ~capture_frame_inf() = default;
  virtual int GetWidth() = 0;
  virtual int GetHeight() = 0;
  virtual int GetSize() = 0;
  virtual int GetPitch() = 0;
  virtual RECT* GetRect() = 0;
  virtual HRGN GetRgn() = 0;
  virtual uint8_t* GetData() = 0;
  virtual ID3D11Texture2D* GetTexture2D() = 0;
  virtual uint32_t GetFlag() = 0;
};

// One live capture. Any host thread may call; frames arrive on a runtime thread.
class capture_item_inf {
 public:
  virtual ~capture_item_inf() = default;
  virtual bool IsCursorCaptureEnabled() = 0;
  virtual bool HasD3DErrors() = 0;
  virtual bool HasNextFrame() = 0;
  virtual capture_frame_inf* GetNextFrame() = 0;
  virtual void ReleaseNextFrame(capture_frame_inf* frame) = 0;
};

// Creates, lists and destroys items on the host's device. Any host thread may call.
class capture_item_factory_inf {
 public:
  virtual ~capture_item_factory_inf() = default;
  virtual capture_item_inf* CreateItemForWindow(HWND window, int32_t reserved, bool to_memory, bool client_only,
                                                bool blend) = 0;
  virtual capture_item_inf* CreateItemForMonitor(HMONITOR monitor, int32_t reserved, bool to_memory) = 0;
  virtual void ReleaseItem(capture_item_inf* item) = 0;
  virtual ID3D11Device* GetD3DDevice() = 0;
  virtual ID3D11DeviceContext* GetD3DContext() = 0;
};

// Frame flag bits.
inline constexpr uint32_t kFrameFlagDownscaled = 1u << 0;  // downscaled by high-frame-rate mode

// Releases a counted object's reference and forgets the pointer.
template <typename T>
void SafeRelease(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// Holds the device's immediate context for a sequence of calls (its multithread lock).
class ContextLock {
 public:
  explicit ContextLock(ID3D11DeviceContext* context) : context_(context) {
    if (context_ != nullptr) context_->Enter();
  }
  ~ContextLock() {
    if (context_ != nullptr) context_->Leave();
  }
  ContextLock(const ContextLock&) = delete;
  ContextLock& operator=(const ContextLock&) = delete;

 private:
  ID3D11DeviceContext* context_;
};

}  // namespace ralto_uwp_capture
