// The graphics-capture runtime of the stand-in: capture items for windows and monitors, free-threaded
// frame pools and capture sessions, for C++ users.
//
// A started session makes a frame whenever the desktop changes what its target shows (and once when
// it starts). A frame's surface is a texture of the pool's size with the target's content at its
// top-left, clipped, and the content's own size as ContentSize. A pool has a fixed number of buffers;
// a frame holds its buffer until released, and a frame that finds no free buffer is not made.
// FrameArrived handlers run on the pool's own delivery thread, one call per frame made; revoking a
// handler stops later calls but does not wait for a running one. Close stops the thread (waiting
// for a running handler unless called from it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "wingfx/d3d11.h"

namespace wingfx::capture {

struct SizeInt32 {
  int32_t Width;
  int32_t Height;
};

// The Windows-runtime face of a Direct3D 11 device.
struct IDirect3DDevice : IUnknown {
  // The device behind it, with a reference added.
  HRESULT GetD3D11Device(ID3D11Device** device);
  // Closing lets go of the device; later calls fail with E_FAIL (RO_E_CLOSED).
  void Close();

  explicit IDirect3DDevice(ID3D11Device* device);
  ~IDirect3DDevice() override;
  std::mutex mu_;
  ID3D11Device* device_;
};

HRESULT CreateDirect3D11DeviceFromDXGIDevice(ID3D11Device* device, IDirect3DDevice** result);

struct GraphicsCaptureItem : IUnknown {
  // The size of the target's content when the item was made.
  SizeInt32 Size() const { return size_; }

  GraphicsCaptureItem(HWND window, HMONITOR monitor, SizeInt32 size)
      : window_(window), monitor_(monitor), size_(size) {}
  HWND window_;
  HMONITOR monitor_;
  SizeInt32 size_;
};

// The capture-item interop: an item for a window or a monitor. E_INVALIDARG when it does not exist.
HRESULT CreateForWindow(HWND window, GraphicsCaptureItem** item);
HRESULT CreateForMonitor(HMONITOR monitor, GraphicsCaptureItem** item);

struct BufferAccount;

struct Direct3D11CaptureFrame : IUnknown {
  // The surface's texture with a reference added; DXGI_ERROR_DEVICE_REMOVED when it was lost.
  HRESULT Surface(ID3D11Texture2D** texture);
  SizeInt32 ContentSize() const { return content_size_; }

  Direct3D11CaptureFrame(ID3D11Texture2D* surface, HRESULT surface_result, SizeInt32 content_size,
                         std::shared_ptr<BufferAccount> account);
  ~Direct3D11CaptureFrame() override;
  ID3D11Texture2D* surface_;
  HRESULT surface_result_;
  SizeInt32 content_size_;
  std::shared_ptr<BufferAccount> account_;
};

struct GraphicsCaptureSession;

struct Direct3D11CaptureFramePool : IUnknown {
  using FrameArrivedHandler = std::function<void(Direct3D11CaptureFramePool*)>;

  static HRESULT CreateFreeThreaded(IDirect3DDevice* device, DXGI_FORMAT format, int32_t buffers, SizeInt32 size,
                                    Direct3D11CaptureFramePool** pool);
  // New size and buffers for the frames made from now on; queued frames are dropped.
  HRESULT Recreate(IDirect3DDevice* device, DXGI_FORMAT format, int32_t buffers, SizeInt32 size);
  // The oldest queued frame (the caller owns its reference), or S_OK with null when none waits.
  HRESULT TryGetNextFrame(Direct3D11CaptureFrame** frame);
  HRESULT CreateCaptureSession(GraphicsCaptureItem* item, GraphicsCaptureSession** session);
  // Registers a handler; the token revokes it.
  int64_t FrameArrived(FrameArrivedHandler handler);
  void RemoveFrameArrived(int64_t token);
  void Close();

  // Internal: makes a frame from `content` (width x height, tightly packed, never written again)
  // for a started session.
  void Produce(std::shared_ptr<const std::vector<uint32_t>> content, int width, int height);

  Direct3D11CaptureFramePool(IDirect3DDevice* device, int32_t buffers, SizeInt32 size);
  ~Direct3D11CaptureFramePool() override;

 private:
  void DeliveryLoop();

  std::mutex mu_;
  std::condition_variable wake_;
  IDirect3DDevice* device_;
  SizeInt32 size_;
  int32_t buffers_ = 1;
  std::shared_ptr<BufferAccount> account_;
  std::deque<Direct3D11CaptureFrame*> queue_;
  std::vector<std::pair<int64_t, FrameArrivedHandler>> handlers_;
  int64_t next_token_ = 1;
  int pending_calls_ = 0;
  bool closed_ = false;
  std::thread thread_;
};

struct GraphicsCaptureSession : IUnknown {
  // Whether the system offers capture at all ("os.api.GraphicsCaptureSession.IsSupported").
  static bool IsSupported();
  HRESULT StartCapture();
  bool IsCursorCaptureEnabled();
  HRESULT IsCursorCaptureEnabled(bool value);
  bool IsBorderRequired();
  HRESULT IsBorderRequired(bool value);
  int64_t MinUpdateInterval();  // in 100 ns units
  HRESULT MinUpdateInterval(int64_t value);
  void Close();

  // Internal.
  GraphicsCaptureSession(Direct3D11CaptureFramePool* pool, GraphicsCaptureItem* item);
  ~GraphicsCaptureSession() override;
  void Produce();
  HWND window() const { return item_->window_; }

 private:
  std::mutex mu_;
  Direct3D11CaptureFramePool* pool_;
  GraphicsCaptureItem* item_;
  bool started_ = false;
  bool closed_ = false;
  bool cursor_ = true;
  bool border_ = true;
  int64_t min_interval_ = 0;
};

// Which runtime types, members and contracts exist: the setting "os.api.<name>" (true by default),
// where name is the contract, or the type and member joined by a dot.
namespace ApiInformation {
bool IsApiContractPresent(const char* contract, uint16_t major);
bool IsPropertyPresent(const char* type, const char* property);
bool IsMethodPresent(const char* type, const char* method);
}  // namespace ApiInformation

enum class AsyncStatus { Started = 0, Completed = 1, Canceled = 2, Error = 3 };
enum class AppCapabilityAccessStatus { DeniedBySystem = 0, NotDeclaredByApp = 1, DeniedByUser = 2, UserPromptRequired = 3, Allowed = 4 };
enum class GraphicsCaptureAccessKind { Borderless = 0, Programmatic = 1 };

namespace GraphicsCaptureAccess {
// Asks for an access kind; the completion runs once, on the calling thread, before this returns.
// The answer is the setting "os.capture_access_allowed" (true by default).
void RequestAccessAsync(GraphicsCaptureAccessKind kind,
                        const std::function<void(AsyncStatus, AppCapabilityAccessStatus)>& completed);
}  // namespace GraphicsCaptureAccess

}  // namespace wingfx::capture
