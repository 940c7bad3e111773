// The C interface: each function checks its handle and forwards to one operation.
#include <map>
#include <new>

#include "RaltoUwpCapture.h"
#include "RaltoUwpCaptureProof.h"
#include "capture_frame_imp.h"
#include "capture_item_factory.h"
#include "capture_item_imp.h"
#include "platform_helpers.h"
#include "settings/shared_settings.h"

namespace {

using namespace ralto_uwp_capture;

constexpr uint32_t kLastRefusedRelease = 1902;  // factories exist from Windows 10 version 1903 on

capture_item_factory* Factory(RaltoUwpFactory* handle) { return reinterpret_cast<capture_item_factory*>(handle); }
capture_item_imp* Item(RaltoUwpItem* handle) {
  return static_cast<capture_item_imp*>(reinterpret_cast<capture_item_inf*>(handle));
}
capture_frame_imp* Frame(RaltoUwpFrame* handle) {
  return static_cast<capture_frame_imp*>(reinterpret_cast<capture_frame_inf*>(handle));
}
RaltoUwpItem* ItemHandle(capture_item_inf* item) { return reinterpret_cast<RaltoUwpItem*>(item); }
RaltoUwpFrame* FrameHandle(capture_frame_inf* frame) { return reinterpret_cast<RaltoUwpFrame*>(frame); }

std::map<uintptr_t, capture_frame_inf*> KeyedFrames(int count, const HWND* keys, RaltoUwpFrame* const* frames) {
  std::map<uintptr_t, capture_frame_inf*> out;
  if (count <= 0 || keys == nullptr || frames == nullptr) return out;
  for (int i = 0; i < count; ++i) {
    if (keys[i] == nullptr || frames[i] == nullptr) continue;
    out[reinterpret_cast<uintptr_t>(keys[i])] = Frame(frames[i]);
  }
  return out;
}

}  // namespace

extern "C" {

RaltoUwpFactory* RaltoUwp_CreateFactory(ID3D11Device* device, uint32_t caller_proof) {
  try {
    StartSettingsForModule(nullptr);
    if (caller_proof != RALTO_UWP_CALLER_PROOF || device == nullptr) return nullptr;
    if (GetWindowsReleaseId() <= kLastRefusedRelease) return nullptr;
    auto* factory = new capture_item_factory(device);
    if (!factory->ok()) {
      delete factory;
      return nullptr;
    }
    return reinterpret_cast<RaltoUwpFactory*>(factory);
  } catch (...) {
    return nullptr;
  }
}

void RaltoUwp_ReleaseFactory(RaltoUwpFactory* factory) { delete Factory(factory); }

ID3D11Device* RaltoUwp_Factory_GetD3DDevice(RaltoUwpFactory* factory) {
  return factory != nullptr ? Factory(factory)->GetD3DDevice() : nullptr;
}

ID3D11DeviceContext* RaltoUwp_Factory_GetD3DContext(RaltoUwpFactory* factory) {
  return factory != nullptr ? Factory(factory)->GetD3DContext() : nullptr;
}

RaltoUwpItem* RaltoUwp_Factory_CreateItemForWindow(RaltoUwpFactory* factory, HWND window, int32_t reserved,
                                                   RaltoUwpBool to_memory, RaltoUwpBool client_only,
                                                   RaltoUwpBool blend) {
  if (factory == nullptr) return nullptr;
  try {
    return ItemHandle(Factory(factory)->CreateItemForWindow(window, reserved, to_memory != 0, client_only != 0, blend != 0));
  } catch (...) {
    return nullptr;
  }
}

RaltoUwpItem* RaltoUwp_Factory_CreateItemForMonitor(RaltoUwpFactory* factory, HMONITOR monitor, int32_t reserved,
                                                    RaltoUwpBool to_memory) {
  if (factory == nullptr) return nullptr;
  try {
    return ItemHandle(Factory(factory)->CreateItemForMonitor(monitor, reserved, to_memory != 0));
  } catch (...) {
    return nullptr;
  }
}

RaltoUwpFrame* RaltoUwp_Factory_CreateFrame(RaltoUwpFactory* factory, HWND window, RaltoUwpBool client_only) {
  if (factory == nullptr) return nullptr;
  capture_item_factory* f = Factory(factory);
  auto* frame = new (std::nothrow) capture_frame_imp(f->GetD3DDevice(), f->GetD3DContext(), nullptr, window,
                                                     client_only != 0, false);
  return FrameHandle(frame);
}

void RaltoUwp_Factory_ReleaseItem(RaltoUwpFactory* factory, RaltoUwpItem* item) {
  if (factory == nullptr || item == nullptr) return;
  // Only compared with the listed items: a released item is not looked into.
  Factory(factory)->ReleaseItem(reinterpret_cast<capture_item_inf*>(item));
}

RaltoUwpBool RaltoUwp_Item_IsCursorCaptureEnabled(RaltoUwpItem* item) {
  return item != nullptr && Item(item)->IsCursorCaptureEnabled() ? 1 : 0;
}

RaltoUwpBool RaltoUwp_Item_HasD3DErrors(RaltoUwpItem* item) {
  return item != nullptr && Item(item)->HasD3DErrors() ? 1 : 0;
}

RaltoUwpBool RaltoUwp_Item_HasNextFrame(RaltoUwpItem* item) {
  return item != nullptr && Item(item)->HasNextFrame() ? 1 : 0;
}

int RaltoUwp_Item_WaitForNextFrame(RaltoUwpItem* item, uint32_t milliseconds) {
  if (item == nullptr) return RALTO_UWP_WAIT_FAILED;
  std::shared_ptr<FrameEvent> event = Item(item)->frame_event();
  if (event == nullptr) return Item(item)->HasNextFrame() ? RALTO_UWP_WAIT_SIGNALLED : RALTO_UWP_WAIT_FAILED;
  // A closed event means the item stopped meanwhile: it may be gone, so it is not touched again.
  return event->Wait(milliseconds);
}

RaltoUwpFrame* RaltoUwp_Item_GetNextFrame(RaltoUwpItem* item) {
  return item != nullptr ? FrameHandle(Item(item)->GetNextFrame()) : nullptr;
}

void RaltoUwp_Item_ReleaseNextFrame(RaltoUwpItem* item, RaltoUwpFrame* frame) {
  if (item == nullptr || frame == nullptr) return;
  // The frame is only compared with the item's own: a foreign or freed one is not looked into.
  Item(item)->ReleaseNextFrame(reinterpret_cast<capture_frame_inf*>(frame));
}

void RaltoUwp_Item_SetHighFpsMode(RaltoUwpItem* item, float scale, RaltoUwpBool refresh) {
  if (item != nullptr) Item(item)->SetHighFpsMode(scale, refresh != 0);
}

int RaltoUwp_Frame_GetWidth(RaltoUwpFrame* frame) { return frame != nullptr ? Frame(frame)->GetWidth() : 0; }
int RaltoUwp_Frame_GetHeight(RaltoUwpFrame* frame) { return frame != nullptr ? Frame(frame)->GetHeight() : 0; }
int RaltoUwp_Frame_GetSize(RaltoUwpFrame* frame) { return frame != nullptr ? Frame(frame)->GetSize() : 0; }
int RaltoUwp_Frame_GetPitch(RaltoUwpFrame* frame) { return frame != nullptr ? Frame(frame)->GetPitch() : 0; }

void RaltoUwp_Frame_GetRect(RaltoUwpFrame* frame, RECT* out) {
  if (frame != nullptr && out != nullptr) *out = *Frame(frame)->GetRect();
}

HRGN RaltoUwp_Frame_GetRgn(RaltoUwpFrame* frame) { return frame != nullptr ? Frame(frame)->GetRgn() : nullptr; }

const uint8_t* RaltoUwp_Frame_GetData(RaltoUwpFrame* frame) {
  return frame != nullptr ? Frame(frame)->GetData() : nullptr;
}

ID3D11Texture2D* RaltoUwp_Frame_GetTexture2D(RaltoUwpFrame* frame) {
  return frame != nullptr ? Frame(frame)->GetTexture2D() : nullptr;
}

uint32_t RaltoUwp_Frame_GetFlag(RaltoUwpFrame* frame) { return frame != nullptr ? Frame(frame)->GetFlag() : 0; }

int RaltoUwp_Frame_CapturePrintWindow(RaltoUwpFrame* frame) {
  return frame != nullptr ? Frame(frame)->CapturePrintWindow() : 0;
}

RaltoUwpBool RaltoUwp_Frame_Merge(RaltoUwpFrame* target, int window_count, const HWND* window_keys,
                                  RaltoUwpFrame* const* window_frames, int background_count,
                                  const HWND* background_keys, RaltoUwpFrame* const* background_frames, HRGN region,
                                  RaltoUwpBool clear, RaltoUwpBool to_memory) {
  if (target == nullptr) return 0;
  if (region != nullptr && GetRegionData(region, 0, nullptr) == 0) return 0;
  try {
    auto windows = KeyedFrames(window_count, window_keys, window_frames);
    auto backgrounds = KeyedFrames(background_count, background_keys, background_frames);
    return Frame(target)->Merge(windows, backgrounds, region, clear != 0, to_memory != 0) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void RaltoUwp_Frame_Release(RaltoUwpFrame* frame) { delete Frame(frame); }

}  // extern "C"
