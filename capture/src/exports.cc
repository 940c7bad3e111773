// The C interface: each function looks its handle up among the live ones (handle_table.h) and
// forwards to one operation.
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "RaltoUwpCapture.h"
#include "RaltoUwpCaptureProof.h"
#include "capture_frame_imp.h"
#include "capture_item_factory.h"
#include "capture_item_imp.h"
#include "handle_table.h"
#include "platform_helpers.h"
#include "settings/shared_settings.h"

namespace {

using namespace ralto_uwp_capture;

constexpr uint32_t kLastRefusedRelease = 1902;  // factories exist from Windows 10 version 1903 on

// A factory handle is the object's own address, so a plain cast is enough in both directions.
capture_item_factory* Factory(RaltoUwpFactory* handle) { return reinterpret_cast<capture_item_factory*>(handle); }
// ItemHandle builds the handle from a capture_item_inf pointer, so the way back goes through that
// same type first. The static_cast then applies whatever offset lies between interface and
// implementation; casting the handle straight to capture_item_imp would skip it. Frame does the
// same for frames.
capture_item_imp* Item(RaltoUwpItem* handle) {
  return static_cast<capture_item_imp*>(reinterpret_cast<capture_item_inf*>(handle));
}
capture_frame_imp* Frame(RaltoUwpFrame* handle) {
  return static_cast<capture_frame_imp*>(reinterpret_cast<capture_frame_inf*>(handle));
}
RaltoUwpItem* ItemHandle(capture_item_inf* item) { return reinterpret_cast<RaltoUwpItem*>(item); }
RaltoUwpFrame* FrameHandle(capture_frame_inf* frame) { return reinterpret_cast<RaltoUwpFrame*>(frame); }

HandleTable& Table() { return HandleTable::Get(); }
using Shared = std::shared_lock<std::shared_mutex>;
using Exclusive = std::unique_lock<std::shared_mutex>;

// The listed factory behind a handle, or null (the lock is held by the caller).
capture_item_factory* LiveFactory(RaltoUwpFactory* handle) {
  // The table compares addresses only, so a handle is not dereferenced before it is known to be
  // listed. The pointer returned is good only while the caller keeps holding the lock.
  return handle != nullptr && Table().HasFactory(Factory(handle)) ? Factory(handle) : nullptr;
}
capture_item_imp* LiveItem(RaltoUwpItem* handle) {
  auto* item = reinterpret_cast<capture_item_inf*>(handle);
  return handle != nullptr && Table().HasItem(item) ? Item(handle) : nullptr;
}
capture_frame_imp* LiveFrame(RaltoUwpFrame* handle) {
  return handle != nullptr && Table().HasFrame(reinterpret_cast<capture_frame_inf*>(handle)) ? Frame(handle) : nullptr;
}

// The frames of a merge by window key; false when one of them is not a live frame.
bool KeyedFrames(int count, const HWND* keys, RaltoUwpFrame* const* frames, std::map<uintptr_t, capture_frame_inf*>& out) {
  // An absent list counts as an empty one: the call succeeds and leaves the map as it was.
  if (count <= 0 || keys == nullptr || frames == nullptr) return true;
  for (int i = 0; i < count; ++i) {
    // A pair with a null key or a null frame is skipped, not refused. With keys {A, null, A} and
    // live frames {f1, f2, f3}, the map ends up with the single entry A -> f3, because a later
    // duplicate key replaces the earlier one.
    if (keys[i] == nullptr || frames[i] == nullptr) continue;
    capture_frame_imp* frame = LiveFrame(frames[i]);
    // One dead handle fails the whole list. Entries added before it stay in the map, so the caller
    // must drop the map on false.
    if (frame == nullptr) return false;
    out[reinterpret_cast<uintptr_t>(keys[i])] = frame;
  }
  return true;
}

// An item the factory made and listed: its frames are listed with it.
RaltoUwpItem* ListItem(capture_item_factory* factory, capture_item_inf* item) {
  // A null item means the factory made none; nothing is listed and the null goes on to the caller.
  if (item == nullptr) return nullptr;
  Table().AddItem(item, factory);
  return ItemHandle(item);
}

}  // namespace

extern "C" {

RaltoUwpFactory* RaltoUwp_CreateFactory(ID3D11Device* device, uint32_t caller_proof) {
  try {
    // Runs before the arguments are checked, so it happens on refused calls too.
    StartSettingsForModule(nullptr);
    if (caller_proof != RALTO_UWP_CALLER_PROOF || device == nullptr) return nullptr;
    // An unknown release id is reported as 0 and is therefore refused as well: 0 and 1902 fail,
    // 1903 passes.
    if (GetWindowsReleaseId() <= kLastRefusedRelease) return nullptr;
    auto factory = std::make_unique<capture_item_factory>(device);
    if (!factory->ok()) return nullptr;
    // Taken only now, so building the factory does not hold up calls on other handles. The
    // unique_ptr keeps ownership until the factory is listed; if the insertion throws, the factory
    // is destroyed and the caller gets null.
    Exclusive lock(Table().mutex());
    Table().AddFactory(factory.get());
    return reinterpret_cast<RaltoUwpFactory*>(factory.release());
  } catch (...) {
    return nullptr;
  }
}

void RaltoUwp_ReleaseFactory(RaltoUwpFactory* factory) {
  // Taking the lock exclusively waits until every call that holds it shared has finished. A second
  // release of the same handle finds nothing listed and returns.
  Exclusive lock(Table().mutex());
  capture_item_factory* live = LiveFactory(factory);
  if (live == nullptr) return;
  // Unlisting and deleting happen under one exclusive lock, so no other call can find the factory
  // or its items between the two steps.
  Table().RemoveFactory(live);
  delete live;  // with the items still listed
}

ID3D11Device* RaltoUwp_Factory_GetD3DDevice(RaltoUwpFactory* factory) {
  Shared lock(Table().mutex());
  capture_item_factory* live = LiveFactory(factory);
  return live != nullptr ? live->GetD3DDevice() : nullptr;
}

ID3D11DeviceContext* RaltoUwp_Factory_GetD3DContext(RaltoUwpFactory* factory) {
  Shared lock(Table().mutex());
  capture_item_factory* live = LiveFactory(factory);
  return live != nullptr ? live->GetD3DContext() : nullptr;
}

RaltoUwpItem* RaltoUwp_Factory_CreateItemForWindow(RaltoUwpFactory* factory, HWND window, int32_t reserved,
                                                   RaltoUwpBool to_memory, RaltoUwpBool client_only,
                                                   RaltoUwpBool blend) {
  try {
    // Exclusive because ListItem changes the table. It is held while the item is being made too,
    // which keeps the factory alive but makes all other handle calls wait.
    Exclusive lock(Table().mutex());
    capture_item_factory* live = LiveFactory(factory);
    if (live == nullptr) return nullptr;
    return ListItem(live, live->CreateItemForWindow(window, reserved, to_memory != 0, client_only != 0, blend != 0));
  } catch (...) {
    return nullptr;
  }
}

RaltoUwpItem* RaltoUwp_Factory_CreateItemForMonitor(RaltoUwpFactory* factory, HMONITOR monitor, int32_t reserved,
                                                    RaltoUwpBool to_memory) {
  try {
    Exclusive lock(Table().mutex());
    capture_item_factory* live = LiveFactory(factory);
    if (live == nullptr) return nullptr;
    return ListItem(live, live->CreateItemForMonitor(monitor, reserved, to_memory != 0));
  } catch (...) {
    return nullptr;
  }
}

RaltoUwpFrame* RaltoUwp_Factory_CreateFrame(RaltoUwpFactory* factory, HWND window, RaltoUwpBool client_only) {
  try {
    Exclusive lock(Table().mutex());
    capture_item_factory* live = LiveFactory(factory);
    if (live == nullptr) return nullptr;
    auto frame = std::make_unique<capture_frame_imp>(live->GetD3DDevice(), live->GetD3DContext(), nullptr, window,
                                                     client_only != 0, false);
    // Listed before release() gives up ownership, so a throwing insertion still frees the frame.
    // The entry has no owning item: removing the factory leaves it listed, and it goes only
    // through RaltoUwp_Frame_Release.
    Table().AddStandAloneFrame(frame.get());
    return FrameHandle(frame.release());
  } catch (...) {
    return nullptr;
  }
}

void RaltoUwp_Factory_ReleaseItem(RaltoUwpFactory* factory, RaltoUwpItem* item) {
  Exclusive lock(Table().mutex());
  // FactoryOf answers null for an unlisted item, so the separate null test on the factory matters:
  // without it a dead factory and a dead item would compare equal.
  capture_item_factory* live = LiveFactory(factory);
  auto* listed = reinterpret_cast<capture_item_inf*>(item);
  // Only an item of this factory that is still listed is released; anything else is not looked into.
  if (live == nullptr || item == nullptr || Table().FactoryOf(listed) != live) return;
  // Unlisted while the pointer is still good, then handed to the factory; the exclusive lock
  // covers both steps.
  Table().RemoveItem(listed);
  live->ReleaseItem(listed);
}

RaltoUwpBool RaltoUwp_Item_IsCursorCaptureEnabled(RaltoUwpItem* item) {
  Shared lock(Table().mutex());
  capture_item_imp* live = LiveItem(item);
  return live != nullptr && live->IsCursorCaptureEnabled() ? 1 : 0;
}

RaltoUwpBool RaltoUwp_Item_HasD3DErrors(RaltoUwpItem* item) {
  Shared lock(Table().mutex());
  capture_item_imp* live = LiveItem(item);
  return live != nullptr && live->HasD3DErrors() ? 1 : 0;
}

RaltoUwpBool RaltoUwp_Item_HasNextFrame(RaltoUwpItem* item) {
  Shared lock(Table().mutex());
  capture_item_imp* live = LiveItem(item);
  return live != nullptr && live->HasNextFrame() ? 1 : 0;
}

int RaltoUwp_Item_WaitForNextFrame(RaltoUwpItem* item, uint32_t milliseconds) {
  // This copy of the shared_ptr keeps the event object alive after the lock is dropped, even if
  // the item is released during the wait.
  std::shared_ptr<FrameEvent> event;
  {
    Shared lock(Table().mutex());
    capture_item_imp* live = LiveItem(item);
    if (live == nullptr) return RALTO_UWP_WAIT_FAILED;
    event = live->frame_event();
    // Without an event there is nothing to wait on, so the call answers at once from HasNextFrame
    // and ignores the timeout.
    if (event == nullptr) return live->HasNextFrame() ? RALTO_UWP_WAIT_SIGNALLED : RALTO_UWP_WAIT_FAILED;
  }
  // Waited on without the lock: the item may be released meanwhile, which closes the event.
  return event->Wait(milliseconds);
}

RaltoUwpFrame* RaltoUwp_Item_GetNextFrame(RaltoUwpItem* item) {
  // A shared lock is enough although a frame is handed out: ListItem listed the item's frames when
  // the item was made, so the table does not change here.
  Shared lock(Table().mutex());
  capture_item_imp* live = LiveItem(item);
  return live != nullptr ? FrameHandle(live->GetNextFrame()) : nullptr;
}

void RaltoUwp_Item_ReleaseNextFrame(RaltoUwpItem* item, RaltoUwpFrame* frame) {
  if (frame == nullptr) return;
  Shared lock(Table().mutex());
  capture_item_imp* live = LiveItem(item);
  // The frame is only compared with the item's own: a foreign or freed one is not looked into.
  if (live != nullptr) live->ReleaseNextFrame(reinterpret_cast<capture_frame_inf*>(frame));
}

void RaltoUwp_Item_SetHighFpsMode(RaltoUwpItem* item, float scale, RaltoUwpBool refresh) {
  Shared lock(Table().mutex());
  if (capture_item_imp* live = LiveItem(item)) live->SetHighFpsMode(scale, refresh != 0);
}

int RaltoUwp_Frame_GetWidth(RaltoUwpFrame* frame) {
  Shared lock(Table().mutex());
  capture_frame_imp* live = LiveFrame(frame);
  return live != nullptr ? live->GetWidth() : 0;
}

int RaltoUwp_Frame_GetHeight(RaltoUwpFrame* frame) {
  Shared lock(Table().mutex());
  capture_frame_imp* live = LiveFrame(frame);
  return live != nullptr ? live->GetHeight() : 0;
}

int RaltoUwp_Frame_GetSize(RaltoUwpFrame* frame) {
  Shared lock(Table().mutex());
  capture_frame_imp* live = LiveFrame(frame);
  return live != nullptr ? live->GetSize() : 0;
}

int RaltoUwp_Frame_GetPitch(RaltoUwpFrame* frame) {
  Shared lock(Table().mutex());
  capture_frame_imp* live = LiveFrame(frame);
  return live != nullptr ? live->GetPitch() : 0;
}

void RaltoUwp_Frame_GetRect(RaltoUwpFrame* frame, RECT* out) {
  if (out == nullptr) return;
  Shared lock(Table().mutex());
  // The rectangle is copied while the lock is held. For a handle that is not live, the caller's
  // RECT keeps its old contents.
  if (capture_frame_imp* live = LiveFrame(frame)) *out = *live->GetRect();
}

HRGN RaltoUwp_Frame_GetRgn(RaltoUwpFrame* frame) {
  Shared lock(Table().mutex());
  capture_frame_imp* live = LiveFrame(frame);
  return live != nullptr ? live->GetRgn() : nullptr;
}

const uint8_t* RaltoUwp_Frame_GetData(RaltoUwpFrame* frame) {
  // The lock ends when this function returns and does not cover the caller's reading of the data.
  // The caller must order its own reads before any release of the frame or its item.
  Shared lock(Table().mutex());
  capture_frame_imp* live = LiveFrame(frame);
  return live != nullptr ? live->GetData() : nullptr;
}

ID3D11Texture2D* RaltoUwp_Frame_GetTexture2D(RaltoUwpFrame* frame) {
  Shared lock(Table().mutex());
  capture_frame_imp* live = LiveFrame(frame);
  return live != nullptr ? live->GetTexture2D() : nullptr;
}

uint32_t RaltoUwp_Frame_GetFlag(RaltoUwpFrame* frame) {
  Shared lock(Table().mutex());
  capture_frame_imp* live = LiveFrame(frame);
  return live != nullptr ? live->GetFlag() : 0;
}

int RaltoUwp_Frame_CapturePrintWindow(RaltoUwpFrame* frame) {
  // Held for the whole capture, so creating and releasing handles on other threads waits until it
  // is done.
  Shared lock(Table().mutex());
  capture_frame_imp* live = LiveFrame(frame);
  return live != nullptr ? live->CapturePrintWindow() : 0;
}

RaltoUwpBool RaltoUwp_Frame_Merge(RaltoUwpFrame* target, int window_count, const HWND* window_keys,
                                  RaltoUwpFrame* const* window_frames, int background_count,
                                  const HWND* background_keys, RaltoUwpFrame* const* background_frames, HRGN region,
                                  RaltoUwpBool clear, RaltoUwpBool to_memory) {
  // Called with no buffer, GetRegionData returns the size it would need, or 0 for a handle that is
  // not a region. A bad region is thus refused before the lock is taken, while a null region is
  // let through.
  if (region != nullptr && GetRegionData(region, 0, nullptr) == 0) return 0;
  try {
    // One shared lock spans the lookups and the merge, so neither the target nor any source frame
    // can be freed midway.
    Shared lock(Table().mutex());
    capture_frame_imp* live = LiveFrame(target);
    if (live == nullptr) return 0;
    std::map<uintptr_t, capture_frame_inf*> windows;
    std::map<uintptr_t, capture_frame_inf*> backgrounds;
    // Both lists are resolved before Merge runs, so a dead handle in either one returns 0 without
    // the target being touched.
    if (!KeyedFrames(window_count, window_keys, window_frames, windows) ||
        !KeyedFrames(background_count, background_keys, background_frames, backgrounds)) {
      return 0;
    }
    return live->Merge(windows, backgrounds, region, clear != 0, to_memory != 0) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void RaltoUwp_Frame_Release(RaltoUwpFrame* frame) {
  Exclusive lock(Table().mutex());
  auto* listed = reinterpret_cast<capture_frame_inf*>(frame);
  // Only a stand-alone frame goes; an item's frame lives as long as its item.
  if (frame == nullptr || !Table().IsStandAloneFrame(listed)) return;
  Table().RemoveFrame(listed);
  // Deleted as capture_frame_imp, the type RaltoUwp_Factory_CreateFrame made it as.
  delete Frame(frame);
}

}  // extern "C"
