// One live capture of a window or a monitor: a capture session on a free-threaded pool of three
// buffers, three library frames that circulate between a free queue, a ready queue, a delivery
// filling one, and the host.
//
// Thread use: host calls come from any host thread; the frame-arrived handler runs on the pool's
// delivery thread. The queue lock guards both queues and the lent marks; the last-frame lock guards
// the kept capture frame and is held through a refresh. Every use of the immediate context is
// serialised by the context's multithread lock. Lock order: last-frame lock, then context lock,
// then queue lock; the handler count's mutex is taken alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "capture_frame_imp.h"
#include "capture_interfaces.h"
#include "platform_helpers.h"
#include "wingfx/capture.h"

namespace ralto_uwp_capture {

// An auto-reset event on a condition variable. A closed event wakes every waiter.
class FrameEvent {
 public:
  // Results of Wait.
  static constexpr int kSignalled = 0;  // the event was set
  static constexpr int kTimedOut = 258; // the time ran out first
  static constexpr int kFailed = -1;    // the event was closed

  void Set();
  [[nodiscard]] int Wait(uint32_t milliseconds);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
  bool closed_ = false;
};

class capture_item_imp : public capture_item_inf {
 public:
  static constexpr int kFrameCount = 3;

  capture_item_imp(wingfx::capture::IDirect3DDevice* runtime_device, wingfx::capture::GraphicsCaptureItem* item,
                   HMONITOR monitor, HWND window, bool client_only, bool blend, bool to_memory);
  ~capture_item_imp() override;
  capture_item_imp(const capture_item_imp&) = delete;
  capture_item_imp& operator=(const capture_item_imp&) = delete;

  bool IsCursorCaptureEnabled() override { return cursor_.load(); }
  bool HasD3DErrors() override { return error_.load(); }
  bool HasNextFrame() override;
  capture_frame_inf* GetNextFrame() override;
  void ReleaseNextFrame(capture_frame_inf* frame) override;

  void SetHighFpsMode(float scale, bool refresh);
  bool started() const { return started_; }
  // Starts the session (the factory calls it once).
  [[nodiscard]] bool StartCapture();
  // The frame event while the item runs, or null once stopped.
  std::shared_ptr<FrameEvent> frame_event();
  void Stop();
  // The thread that first ran the handler (0 until then).
  int handler_thread() const { return handler_thread_.load(); }
  // Frame `index` (below kFrameCount) of the item's own; they live as long as the item.
  capture_frame_imp* frame(int index) const { return frames_[index]; }

 private:
  void OnFrameArrived(wingfx::capture::Direct3D11CaptureFramePool* pool);
  void HandleFrame(wingfx::capture::Direct3D11CaptureFramePool* pool);
  void Deliver(ID3D11Texture2D* source, bool capture_mode);
  void MoveReadyToFree();
  void SetError() { error_.exchange(true); }
  bool Enter();   // counts a handler or refresh inside the item; false once stopped
  void Leave();
  capture_frame_imp* Own(capture_frame_inf* frame);

  wingfx::capture::GraphicsCaptureItem* item_;
  wingfx::capture::Direct3D11CaptureFramePool* pool_ = nullptr;
  wingfx::capture::GraphicsCaptureSession* session_ = nullptr;
  int64_t registration_ = 0;
  wingfx::capture::IDirect3DDevice* runtime_device_;
  ID3D11Device* device_ = nullptr;
  ID3D11DeviceContext* context_ = nullptr;
  int32_t last_width_ = 0;
  int32_t last_height_ = 0;
  bool to_memory_;
  std::deque<capture_frame_imp*> ready_;
  std::deque<capture_frame_imp*> free_;
  capture_frame_imp* frames_[kFrameCount] = {};
  bool lent_[kFrameCount] = {};
  CriticalSection queue_lock_;
  std::atomic<bool> error_{false};
  std::atomic<bool> target_lost_{false};
  bool started_ = false;
  std::atomic<bool> cursor_{true};
  std::atomic<int> stopped_{0};
  std::atomic<int> handler_thread_{0};
  HWND window_;
  HMONITOR monitor_;
  bool blend_;
  bool client_only_;
  std::mutex event_mu_;
  std::shared_ptr<FrameEvent> frame_event_;
  std::atomic<float> scale_{1.0f};
  ID3D11Texture2D* crop_texture_ = nullptr;  // used only by the handler
  CriticalSection last_frame_lock_;
  wingfx::capture::Direct3D11CaptureFrame* kept_frame_ = nullptr;
  std::mutex inside_mu_;
  std::condition_variable inside_cv_;
  int inside_ = 0;
};

}  // namespace ralto_uwp_capture
