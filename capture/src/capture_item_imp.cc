/*
 * Turns the surfaces of a capture session into library frames for the host. The pool's handler
 * takes a surface, adapts to size changes, crops where needed and fills one of the item's frames,
 * which then waits in the ready queue until the host borrows it and hands it back to the free
 * queue. A change of scale can also refill a frame from the last surface, which is kept for that
 * purpose. Handlers and refreshes are counted while inside the item, and stopping first bars new
 * ones, then waits for those inside before frames are deleted. Errors and a lost target are
 * latched, and from then on the host gets no frames.
 */
#include "capture_item_imp.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <new>

namespace ralto_uwp_capture {

namespace {

namespace wgc = wingfx::capture;

constexpr int32_t kPoolBuffers = 3;
constexpr int64_t kMinUpdateInterval = 10000;           // 1 ms in 100 ns units
constexpr uint32_t kAccessWaitMs = 500;                  // wait for the borderless-access answer
constexpr auto kStopWait = std::chrono::seconds(10);     // bound of the wait for handlers to leave
constexpr const char* kSessionType = "Windows.Graphics.Capture.GraphicsCaptureSession";
constexpr const char* kAccessType = "Windows.Graphics.Capture.GraphicsCaptureAccess";
constexpr const char* kUniversalContract = "Windows.Foundation.UniversalApiContract";
constexpr uint16_t kCursorContractMajor = 10;

bool HasBorderProperty() {
  // The static local asks the runtime once per process; later items reuse the answer.
  static const bool present = wgc::ApiInformation::IsPropertyPresent(kSessionType, "IsBorderRequired");
  return present;
}

bool HasMinUpdateInterval() {
  static const bool present = wgc::ApiInformation::IsPropertyPresent(kSessionType, "MinUpdateInterval");
  return present;
}

int CurrentThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

}  // namespace

// ---- FrameEvent ------------------------------------------------------------------------------

void FrameEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The signal is a flag, not a count: two calls before a wait release one wait, and a call with
    // nobody waiting is kept for the next one.
    signalled_ = true;
  }
  cv_.notify_one();
}

int FrameEvent::Wait(uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(mu_);
  bool woken = cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return signalled_ || closed_; });
  // Closing wins over a pending signal and is permanent, so each later wait returns kFailed at
  // once.
  if (closed_) return kFailed;
  if (!woken) return kTimedOut;
  signalled_ = false;  // auto-reset
  return kSignalled;
}

void FrameEvent::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// ---- capture_item_imp ------------------------------------------------------------------------

capture_item_imp::capture_item_imp(wgc::IDirect3DDevice* runtime_device, wgc::GraphicsCaptureItem* item,
                                   HMONITOR monitor, HWND window, bool client_only, bool blend, bool to_memory)
    : item_(item),
      runtime_device_(runtime_device),
      to_memory_(to_memory),
      window_(window),
      monitor_(monitor),
      blend_(blend),
      client_only_(client_only) {
  // These references belong to the item: Stop drops the one on the capture target, the destructor
  // the one on the runtime device.
  item_->AddRef();
  runtime_device_->AddRef();
  frame_event_ = std::make_shared<FrameEvent>();
  // Each failure exit of the constructor goes through Stop and leaves started_ false, which tells
  // the factory to delete the item.
  if (FAILED(runtime_device_->GetD3D11Device(&device_)) || device_ == nullptr) {
    Stop();
    return;
  }
  device_->GetImmediateContext(&context_);
  {
    CriticalSectionLock lock(&queue_lock_);
    for (int i = 0; i < kFrameCount; ++i) {
      frames_[i] = new capture_frame_imp(device_, context_, monitor_, window_, client_only_, blend_);
      free_.push_back(frames_[i]);
    }
  }
  // The starting size is the baseline against which the handler detects the first resize.
  wgc::SizeInt32 size = item_->Size();
  last_width_ = size.Width;
  last_height_ = size.Height;
  (void)wgc::Direct3D11CaptureFramePool::CreateFreeThreaded(runtime_device_, DXGI_FORMAT_B8G8R8A8_UNORM, kPoolBuffers,
                                                            size, &pool_);
  if (pool_ != nullptr) (void)pool_->CreateCaptureSession(item_, &session_);
  if (pool_ == nullptr || session_ == nullptr || !wgc::GraphicsCaptureSession::IsSupported()) {
    Stop();
    return;
  }
  // cursor_ starts true and turns false only if the session accepts the setting, so the host
  // learns whether the cursor is still in the image.
  if (wgc::ApiInformation::IsApiContractPresent(kUniversalContract, kCursorContractMajor) &&
      SUCCEEDED(session_->IsCursorCaptureEnabled(false))) {
    cursor_.store(false);
  }
  if (HasBorderProperty()) {
    if (wgc::ApiInformation::IsMethodPresent(kAccessType, "RequestAccessAsync")) {
      FrameEvent done;
      wgc::GraphicsCaptureAccess::RequestAccessAsync(
          wgc::GraphicsCaptureAccessKind::Borderless,
          [&done](wgc::AsyncStatus, wgc::AppCapabilityAccessStatus) { done.Set(); });
      (void)done.Wait(kAccessWaitMs);  // the answer itself changes nothing here
    }
    (void)session_->IsBorderRequired(false);
  }
  if (HasMinUpdateInterval()) (void)session_->MinUpdateInterval(kMinUpdateInterval);
  started_ = true;
  // Registration comes last, so a handler finds the frames, the size baseline and the session
  // settings in place.
  registration_ = pool_->FrameArrived([this](wgc::Direct3D11CaptureFramePool* pool) { OnFrameArrived(pool); });
}

capture_item_imp::~capture_item_imp() {
  // Stop must run before the releases below, since handlers use the context and replace the kept
  // frame. It returns at once if the item was stopped earlier.
  Stop();
  {
    CriticalSectionLock lock(&last_frame_lock_);
    SafeRelease(kept_frame_);
  }
  SafeRelease(context_);
  SafeRelease(device_);
  SafeRelease(runtime_device_);
}

bool capture_item_imp::StartCapture() {
  return session_ != nullptr && stopped_.load() == 0 && SUCCEEDED(session_->StartCapture());
}

std::shared_ptr<FrameEvent> capture_item_imp::frame_event() {
  // The caller gets a shared reference, so the event outlives Stop taking it out of the item while
  // a host thread still waits on it.
  std::lock_guard<std::mutex> lock(event_mu_);
  return frame_event_;
}

bool capture_item_imp::Enter() {
  // The stop flag is tested under the same mutex under which Stop sets it: a caller is either
  // counted before the stop, and waited for, or refused.
  std::lock_guard<std::mutex> lock(inside_mu_);
  if (stopped_.load() != 0) return false;
  ++inside_;
  return true;
}

void capture_item_imp::Leave() {
  {
    std::lock_guard<std::mutex> lock(inside_mu_);
    --inside_;
  }
  inside_cv_.notify_all();
}

void capture_item_imp::Stop() {
  int expected = 0;
  {
    // Under the count's mutex, so no handler enters after this.
    std::lock_guard<std::mutex> lock(inside_mu_);
    // Only the first call does the work; a later or concurrent one returns without waiting for it
    // to finish.
    if (!stopped_.compare_exchange_strong(expected, 1)) return;
  }
  if (pool_ != nullptr && registration_ != 0) pool_->RemoveFrameArrived(registration_);
  bool quiet;
  {
    std::unique_lock<std::mutex> lock(inside_mu_);
    // The wait is bounded at ten seconds. A call made from inside a handler or refresh would use
    // all of it, because that caller's own count cannot drop meanwhile.
    quiet = inside_cv_.wait_for(lock, kStopWait, [&] { return inside_ == 0; });
  }
  if (pool_ != nullptr) pool_->Close();  // no handler runs once the pool is closed
  if (session_ != nullptr) session_->Close();
  std::shared_ptr<FrameEvent> event;
  {
    std::lock_guard<std::mutex> lock(event_mu_);
    event.swap(frame_event_);
  }
  if (event != nullptr) event->Close();  // wakes a host thread waiting for a frame
  // If the wait ran out, the frames are left alone, as a handler may still be filling one. Frames
  // lent to the host are in neither queue, so this loop does not delete them.
  if (quiet) {
    CriticalSectionLock lock(&queue_lock_);
    for (auto* queue : {&free_, &ready_}) {
      for (capture_frame_imp* frame : *queue) {
        for (auto& owned : frames_) {
          if (owned == frame) owned = nullptr;
        }
        delete frame;
      }
      queue->clear();
    }
  }
  SafeRelease(pool_);
  SafeRelease(session_);
  SafeRelease(item_);
  SafeRelease(crop_texture_);
}

bool capture_item_imp::HasNextFrame() {
  CriticalSectionLock lock(&queue_lock_);
  return !ready_.empty();
}

capture_frame_inf* capture_item_imp::GetNextFrame() {
  // All three states are permanent for the item, unlike the minimised or hidden window below.
  if (stopped_.load() != 0 || error_.load() || target_lost_.load()) return nullptr;
  if (window_ != nullptr) {
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    if (!GetWindowPlacement(window_, &placement)) {
      target_lost_.store(true);
      return nullptr;
    }
    // A minimised or hidden window yields nothing for now; the queues stay untouched and later
    // calls can succeed once it is shown again.
    if (placement.showCmd == SW_SHOWMINIMIZED || placement.showCmd == SW_MINIMIZE ||
        (GetWindowLongW(window_, GWL_STYLE) & WS_VISIBLE) == 0) {
      return nullptr;
    }
  } else if (monitor_ != nullptr) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(monitor_, &info)) {
      target_lost_.store(true);
      return nullptr;
    }
  }
  CriticalSectionLock lock(&queue_lock_);
  capture_frame_imp* frame = nullptr;
  if (!ready_.empty()) {
    frame = ready_.front();
    ready_.pop_front();
  } else if (!free_.empty()) {
    // With nothing ready, the host gets the frame most recently put back, so a non-null result
    // does not prove a new image; HasNextFrame tells the two cases apart. Null means that both
    // queues are empty.
    frame = free_.back();
    free_.pop_back();
  }
  for (int i = 0; i < kFrameCount; ++i) {
    // Without this mark ReleaseNextFrame would ignore the frame, and it would never circulate
    // again.
    if (frame != nullptr && frames_[i] == frame) lent_[i] = true;
  }
  return frame;
}

void capture_item_imp::ReleaseNextFrame(capture_frame_inf* frame) {
  if (frame == nullptr) return;
  CriticalSectionLock lock(&queue_lock_);
  for (int i = 0; i < kFrameCount; ++i) {
    // The argument is only compared with the item's own frames, and the lent mark keeps a frame
    // from entering the free queue twice.
    if (frames_[i] != nullptr && frames_[i] == frame && lent_[i]) {
      lent_[i] = false;
      free_.push_back(frames_[i]);
      return;
    }
  }
  // Not a frame this item lent out (another item's, or handed back twice): ignored.
}

void capture_item_imp::MoveReadyToFree() {
  CriticalSectionLock lock(&queue_lock_);
  // Moving oldest first keeps the newest image at the back. With A, B ready and C free, the free
  // queue becomes C, A, B: the next delivery fills C, while GetNextFrame without a ready frame
  // takes B.
  while (!ready_.empty()) {
    free_.push_back(ready_.front());
    ready_.pop_front();
  }
}

void capture_item_imp::SetHighFpsMode(float scale, bool refresh) {
  // Zero, negative, infinite and NaN scales are ignored, and the current scale stays.
  if (!std::isfinite(scale) || !(scale > 0.0f)) return;
  // The new scale is stored before the ready queue is emptied, so a delivery still filling at the
  // old scale can notice the change and discard its result.
  float previous = scale_.exchange(scale);
  // A refresh is made only when the previous scale was a downscale: it replaces the reduced image
  // without waiting for the target to change.
  if (!IsDownscale(previous) || !refresh) return;
  // Being counted makes Stop wait for this refresh as it does for a handler.
  if (!Enter()) return;
  MoveReadyToFree();
  {
    CriticalSectionLock lock(&last_frame_lock_);
    ID3D11Texture2D* surface = nullptr;
    if (kept_frame_ != nullptr && SUCCEEDED(kept_frame_->Surface(&surface)) && surface != nullptr) {
      // Passing false fills at scale 1 and leaves the downscaled flag clear. The last-frame lock
      // stays held, so the handler cannot swap the kept frame meanwhile.
      Deliver(surface, false);
      surface->Release();
    }
  }
  Leave();
}

void capture_item_imp::OnFrameArrived(wgc::Direct3D11CaptureFramePool* pool) {
  if (!Enter()) return;
  int none = 0;
  // Only the first handler run stores its thread; later exchanges fail because the value is no
  // longer 0.
  handler_thread_.compare_exchange_strong(none, CurrentThreadId());
  HandleFrame(pool);
  Leave();
}

void capture_item_imp::HandleFrame(wgc::Direct3D11CaptureFramePool* pool) {
  if (stopped_.load() != 0 || error_.load()) return;
  wgc::Direct3D11CaptureFrame* frame = nullptr;
  if (FAILED(pool->TryGetNextFrame(&frame))) {
    SetError();
    return;
  }
  // No frame without a failure code is not an error; the handler simply waits for the next
  // arrival.
  if (frame == nullptr) return;
  ID3D11Texture2D* surface = nullptr;
  HRESULT hr = frame->Surface(&surface);
  if (FAILED(hr) || surface == nullptr) {
    // Only a failed call latches the error; a missing surface on success just skips this frame.
    if (FAILED(hr)) SetError();
    frame->Release();
    return;
  }
  D3D11_TEXTURE2D_DESC desc;
  surface->GetDesc(&desc);
  const wgc::SizeInt32 content = frame->ContentSize();
  const bool changed = content.Width != last_width_ || content.Height != last_height_;
  const bool shrunk = changed && (content.Width < last_width_ || content.Height < last_height_);
  // The surface keeps the size its pool buffer was made with, while the content size follows the
  // target, so the two differ just after a resize.
  const bool exact = static_cast<int>(desc.Width) == content.Width && static_cast<int>(desc.Height) == content.Height;
  if (changed) {
    {
      CriticalSectionLock lock(&last_frame_lock_);
      SafeRelease(kept_frame_);
    }
    last_width_ = content.Width;
    last_height_ = content.Height;
    // Recreating the pool affects later frames; the surface in hand still has its old size and is
    // handled below. The stop flag is read again because Stop may have begun since the handler
    // entered.
    if (stopped_.load() == 0 &&
        FAILED(pool->Recreate(runtime_device_, DXGI_FORMAT_B8G8R8A8_UNORM, kPoolBuffers, content))) {
      SetError();
      surface->Release();
      frame->Release();
      return;
    }
    // Images of the old size leave the ready queue, so HasNextFrame no longer reports them.
    MoveReadyToFree();
  }
  ID3D11Texture2D* source = nullptr;
  bool capture_mode = true;
  if (exact) {
    source = surface;
  } else if (shrunk) {
    // The crop stays inside the surface also when the content grew in the other dimension.
    const int crop_w = Even(std::min<int>(content.Width, static_cast<int>(desc.Width)));
    // For an 800 by 600 surface and content of 700 by 620, the limits before Even are 700 and 600:
    // the width shrank, but the height may not exceed the surface.
    const int crop_h = Even(std::min<int>(content.Height, static_cast<int>(desc.Height)));
    if (crop_texture_ != nullptr) {
      D3D11_TEXTURE2D_DESC have;
      crop_texture_->GetDesc(&have);
      // The crop texture is reused while device, size and format match, because the copy below
      // needs a destination that fits the surface.
      if (crop_texture_->device_ != surface->device_ || static_cast<int>(have.Width) != crop_w ||
          static_cast<int>(have.Height) != crop_h || have.Format != desc.Format) {
        SafeRelease(crop_texture_);
      }
    }
    if (crop_texture_ == nullptr && crop_w > 0 && crop_h > 0) {
      D3D11_TEXTURE2D_DESC want = desc;
      want.Width = static_cast<UINT>(crop_w);
      want.Height = static_cast<UINT>(crop_h);
      ID3D11Device* surface_device = surface->device_;
      if (FAILED(surface_device->CreateTexture2D(&want, nullptr, &crop_texture_))) crop_texture_ = nullptr;
    }
    if (crop_texture_ != nullptr) {
      ContextLock lock(context_);
      D3D11_BOX box{0, 0, 0, static_cast<UINT>(crop_w), static_cast<UINT>(crop_h), 1};
      context_->CopySubresourceRegion(crop_texture_, 0, 0, 0, 0, surface, 0, &box);
      source = crop_texture_;
      // A crop is delivered at scale 1 whatever the current scale is.
      capture_mode = false;
    } else {
      source = surface;
    }
  } else {
    surface->Release();
    frame->Release();
    return;  // content larger than the surface: the next frame has the new size
  }
  {
    CriticalSectionLock lock(&last_frame_lock_);
    SafeRelease(kept_frame_);
    // The frame's reference moves into kept_frame_, so this path does not release the frame. It
    // stays until the next delivered frame, a resize or the destructor replaces or drops it.
    kept_frame_ = frame;
  }
  Deliver(source, capture_mode);
  surface->Release();
}

void capture_item_imp::Deliver(ID3D11Texture2D* source, bool capture_mode) {
  // The scale is read once, so the fill, the check for a change and the flag all refer to the same
  // value.
  const float used = capture_mode ? scale_.load() : 1.0f;
  capture_frame_imp* frame = nullptr;
  {
    CriticalSectionLock lock(&queue_lock_);
    if (!free_.empty()) {
      // The frame that was put back longest ago is filled first, which leaves the most recent one
      // for GetNextFrame to fall back on.
      frame = free_.front();
      free_.pop_front();
    } else if (!ready_.empty()) {
      // With no free frame the newest waiting image is overwritten, which keeps the queue in
      // order: A, B becomes A and a refilled B. If the host holds all three frames, this surface
      // is dropped.
      frame = ready_.back();
      ready_.pop_back();
    }
  }
  if (frame == nullptr) return;
  frame->SetFlags(0);
  if (source != nullptr && frame->UpdateFromSurface(source, client_only_, to_memory_, used)) {
    // If the scale went from 0.5 to 1 during the fill, the half-size image is outdated and goes
    // back to the free queue instead of to the host.
    bool superseded = capture_mode && scale_.load() != used;
    if (!superseded) {
      if (capture_mode && IsDownscale(used)) frame->SetFlags(kFrameFlagDownscaled);
      {
        CriticalSectionLock lock(&queue_lock_);
        // Queued before the event is set, so a host thread woken by it can find the frame.
        ready_.push_back(frame);
      }
      if (std::shared_ptr<FrameEvent> event = frame_event(); event != nullptr) event->Set();
      return;
    }
  }
  CriticalSectionLock lock(&queue_lock_);
  // A failed or outdated fill still returns its frame; otherwise one of the three would be lost to
  // circulation each time.
  free_.push_back(frame);
}

}  // namespace ralto_uwp_capture
