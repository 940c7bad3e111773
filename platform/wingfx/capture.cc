/*
 * Turns desktop changes into queued frames and handler calls. DesktopChanged picks the started
 * sessions to refresh; each takes a picture of its window or monitor, adds the cursor if wanted,
 * and hands the pixels to its pool, which reserves a buffer, makes a texture and queues a frame.
 * The pool's own thread then calls the handlers, which can fetch the frame with TryGetNextFrame.
 * Releasing a frame returns its buffer through an account that pool and frames share. A
 * process-wide list keeps started sessions alive until Close, and a process-wide count of unrun
 * calls lets wingfx_flush wait for delivery.
 */
#include "wingfx/capture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "settings/settings.h"
#include "wingfx/internal.h"

namespace wingfx::capture {

namespace {

constexpr int kCursorSize = 8;              // the drawn cursor is an 8x8 square
constexpr uint32_t kCursorColor = 0xFFFFFFFFu;
constexpr size_t kMaxSpareSurfaces = 4;     // released surfaces a pool keeps for reuse

// Frame-arrived calls posted and not yet run, for wingfx_flush.
std::mutex g_flush_mu;
std::condition_variable g_flush_cv;
long g_pending_calls = 0;

// Takes a negative n for calls that have run or been abandoned. Waiters are woken only when the
// count reaches zero, the one state wingfx_flush looks for.
void AddPending(long n) {
  std::lock_guard<std::mutex> lock(g_flush_mu);
  g_pending_calls += n;
  if (g_pending_calls == 0) g_flush_cv.notify_all();
}

// The started sessions, each with a reference held.
std::mutex g_sessions_mu;
// Callers hold g_sessions_mu while they use the list. The vector is allocated once and never
// deleted, so it is still there for sessions closed during static destruction.
std::vector<GraphicsCaptureSession*>& Sessions() {
  static auto* sessions = new std::vector<GraphicsCaptureSession*>;
  return *sessions;
}
// Raised once per successful StartCapture and not lowered by Close, so it counts starts rather
// than sessions now running.
std::atomic<int> g_started_sessions{0};

}  // namespace

// The pool's buffers: how many are held by frames, and the surfaces of released frames kept for
// the next ones (a surface is reused only when nothing but its frame held it, so a texture a
// handler still holds is never overwritten).
struct BufferAccount {
  // Produce takes this lock while holding the pool's mu_, so code that holds it must not go on to
  // take mu_.
  std::mutex mu;
  int in_use = 0;
  std::vector<ID3D11Texture2D*> spare;

  ~BufferAccount() { DropSpare(); }
  // Empties the list under the lock but releases the textures after it, so texture destruction
  // does not run with the account locked.
  void DropSpare() {
    std::vector<ID3D11Texture2D*> dropped;
    {
      std::lock_guard<std::mutex> lock(mu);
      dropped.swap(spare);
    }
    for (ID3D11Texture2D* t : dropped) t->Release();
  }
  // A spare surface of this size on this device, or null.
  ID3D11Texture2D* TakeSpare(ID3D11Device* device, SizeInt32 size) {
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = 0; i < spare.size(); ++i) {
      ID3D11Texture2D* t = spare[i];
      if (t->device_ == device && t->desc_.Width == static_cast<UINT>(size.Width) &&
          t->desc_.Height == static_cast<UINT>(size.Height)) {
        // The list's reference passes to the caller, who must release the texture or give it to a
        // frame.
        spare.erase(spare.begin() + static_cast<std::ptrdiff_t>(i));
        return t;
      }
    }
    return nullptr;
  }
};

// ---- runtime device --------------------------------------------------------------------------

IDirect3DDevice::IDirect3DDevice(ID3D11Device* device) : device_(device) { device_->AddRef(); }
IDirect3DDevice::~IDirect3DDevice() { Close(); }

// The reference is added under the lock, so a concurrent Close cannot let go of the device between
// the null check and AddRef.
HRESULT IDirect3DDevice::GetD3D11Device(ID3D11Device** device) {
  std::lock_guard<std::mutex> lock(mu_);
  *device = device_;
  if (device_ == nullptr) return E_FAIL;
  device_->AddRef();
  return S_OK;
}

// The pointer is cleared under the lock before the release, so a second Close, including the one
// from the destructor, finds null and releases nothing.
void IDirect3DDevice::Close() {
  ID3D11Device* device;
  {
    std::lock_guard<std::mutex> lock(mu_);
    device = device_;
    device_ = nullptr;
  }
  if (device != nullptr) device->Release();
}

HRESULT CreateDirect3D11DeviceFromDXGIDevice(ID3D11Device* device, IDirect3DDevice** result) {
  if (result == nullptr) return E_INVALIDARG;
  *result = nullptr;
  if (device == nullptr) return E_INVALIDARG;
  *result = new (std::nothrow) IDirect3DDevice(device);
  return *result != nullptr ? S_OK : E_OUTOFMEMORY;
}

// ---- items -----------------------------------------------------------------------------------

HRESULT CreateForWindow(HWND window, GraphicsCaptureItem** item) {
  if (item == nullptr) return E_INVALIDARG;
  *item = nullptr;
  // The content is fetched only to learn its size and to prove that the window can be captured;
  // each frame fetches the pixels anew.
  internal::Image content;
  POINT origin;
  if (!internal::WindowContent(window, &content, &origin)) return E_INVALIDARG;
  *item = new (std::nothrow) GraphicsCaptureItem(window, nullptr, SizeInt32{content.width, content.height});
  return *item != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CreateForMonitor(HMONITOR monitor, GraphicsCaptureItem** item) {
  if (item == nullptr) return E_INVALIDARG;
  *item = nullptr;
  MONITORINFO info{};
  // GetMonitorInfoW fails unless cbSize names the structure's size beforehand.
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(monitor, &info)) return E_INVALIDARG;
  // Edges are desktop coordinates, so the size is their difference: left 1920 and right 4480 give
  // a width of 2560.
  SizeInt32 size{info.rcMonitor.right - info.rcMonitor.left, info.rcMonitor.bottom - info.rcMonitor.top};
  *item = new (std::nothrow) GraphicsCaptureItem(nullptr, monitor, size);
  return *item != nullptr ? S_OK : E_OUTOFMEMORY;
}

// ---- frames ----------------------------------------------------------------------------------

Direct3D11CaptureFrame::Direct3D11CaptureFrame(ID3D11Texture2D* surface, HRESULT surface_result,
                                               SizeInt32 content_size, std::shared_ptr<BufferAccount> account)
    : surface_(surface), surface_result_(surface_result), content_size_(content_size), account_(std::move(account)) {}

// Gives the buffer back, even for a frame that has no surface. The account is shared, so this
// works after the pool is gone; the lock ends with this body, before the account_ member lets go
// of what may be the last reference.
Direct3D11CaptureFrame::~Direct3D11CaptureFrame() {
  std::lock_guard<std::mutex> lock(account_->mu);
  --account_->in_use;
  if (surface_ == nullptr) return;
  // A surface is kept only if it owns its bits and the frame's reference is the sole one. With a
  // handler's reference from Surface the count is 2, so the frame just drops its own.
  if (surface_->shared_ == nullptr && surface_->RefCount() == 1 && account_->spare.size() < kMaxSpareSurfaces) {
    account_->spare.push_back(surface_);
  } else {
    surface_->Release();
  }
}

HRESULT Direct3D11CaptureFrame::Surface(ID3D11Texture2D** texture) {
  *texture = nullptr;
  // A frame is queued even when its texture could not be made; the stored failure comes out here.
  if (surface_ == nullptr) return FAILED(surface_result_) ? surface_result_ : E_FAIL;
  ID3D11Device* device = surface_->device_;
  if (FAILED(device->GetDeviceRemovedReason())) return DXGI_ERROR_DEVICE_REMOVED;
  surface_->AddRef();
  *texture = surface_;
  return S_OK;
}

// ---- frame pool ------------------------------------------------------------------------------

Direct3D11CaptureFramePool::Direct3D11CaptureFramePool(IDirect3DDevice* device, int32_t buffers, SizeInt32 size)
    : device_(device), size_(size), account_(std::make_shared<BufferAccount>()) {
  device_->AddRef();
  (void)buffers;
}

// The delivery thread uses this object without holding a reference, so it has to be stopped first.
// Close leaves thread_ joinable when it was called on the delivery thread, and destroying a
// joinable std::thread would end the process.
Direct3D11CaptureFramePool::~Direct3D11CaptureFramePool() {
  Close();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  device_->Release();
}

HRESULT Direct3D11CaptureFramePool::CreateFreeThreaded(IDirect3DDevice* device, DXGI_FORMAT format, int32_t buffers,
                                                       SizeInt32 size, Direct3D11CaptureFramePool** pool) {
  if (pool == nullptr) return E_INVALIDARG;
  *pool = nullptr;
  if (device == nullptr || format != DXGI_FORMAT_B8G8R8A8_UNORM || buffers < 1 || size.Width < 1 || size.Height < 1 ||
      size.Width > 16384 || size.Height > 16384) {
    return E_INVALIDARG;
  }
  auto* made = new (std::nothrow) Direct3D11CaptureFramePool(device, buffers, size);
  if (made == nullptr) return E_OUTOFMEMORY;
  made->account_->in_use = 0;
  made->buffers_ = buffers;
  // Started last, because the loop reads the pool's members at once.
  made->thread_ = std::thread([made] { made->DeliveryLoop(); });
  *pool = made;
  return S_OK;
}

HRESULT Direct3D11CaptureFramePool::Recreate(IDirect3DDevice* device, DXGI_FORMAT format, int32_t buffers,
                                             SizeInt32 size) {
  if (device == nullptr || format != DXGI_FORMAT_B8G8R8A8_UNORM || buffers < 1 || size.Width < 1 || size.Height < 1 ||
      size.Width > 16384 || size.Height > 16384) {
    return E_INVALIDARG;
  }
  std::deque<Direct3D11CaptureFrame*> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return E_FAIL;
    // The new device gains its reference before the old one loses its own, since both may be the
    // same object.
    device->AddRef();
    device_->Release();
    device_ = device;
    size_ = size;
    buffers_ = buffers;
    // Only the frames go; their posted calls stay, so a handler may run and get null from
    // TryGetNextFrame. Frames still held outside keep counting against the new buffers_.
    dropped.swap(queue_);
  }
  for (Direct3D11CaptureFrame* frame : dropped) frame->Release();
  account_->DropSpare();
  return S_OK;
}

HRESULT Direct3D11CaptureFramePool::TryGetNextFrame(Direct3D11CaptureFrame** frame) {
  if (frame == nullptr) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(mu_);
  *frame = nullptr;
  if (closed_) return E_FAIL;
  if (!queue_.empty()) {
    *frame = queue_.front();
    queue_.pop_front();
  }
  return S_OK;
}

// Tokens count up from 1 and are not reused within a pool, so an old token cannot revoke a newer
// handler.
int64_t Direct3D11CaptureFramePool::FrameArrived(FrameArrivedHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t token = next_token_++;
  handlers_.emplace_back(token, std::move(handler));
  return token;
}

void Direct3D11CaptureFramePool::RemoveFrameArrived(int64_t token) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_.erase(std::remove_if(handlers_.begin(), handlers_.end(), [&](const auto& h) { return h.first == token; }),
                  handlers_.end());
}

// Only the first call does the work. closed_ makes the loop end and Produce refuse, and the queued
// frames and spare surfaces are let go.
void Direct3D11CaptureFramePool::Close() {
  std::deque<Direct3D11CaptureFrame*> dropped;
  int unrun = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(queue_);
    unrun = pending_calls_;
    pending_calls_ = 0;
    handlers_.clear();
  }
  wake_.notify_all();
  // Joining happens without mu_, which the loop needs in order to see closed_. A handler that
  // calls Close is on that very thread, and a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  for (Direct3D11CaptureFrame* frame : dropped) frame->Release();
  account_->DropSpare();
  // Calls that will not run leave the global count, or wingfx_flush would wait for them in vain.
  // With three posted and one running, pending_calls_ is 2: two are taken off here and the loop
  // takes off its own one.
  AddPending(-unrun);
}

void Direct3D11CaptureFramePool::DeliveryLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return closed_ || pending_calls_ > 0; });
    if (closed_) return;
    --pending_calls_;
    // Handlers run from a copy with mu_ released, so they can call TryGetNextFrame,
    // RemoveFrameArrived or Close, which lock mu_ themselves.
    auto handlers = handlers_;
    lock.unlock();
    for (auto& h : handlers) h.second(this);
    // The copies, with whatever they captured, are destroyed before the call counts as done, so
    // they are gone once wingfx_flush reports success.
    handlers.clear();
    AddPending(-1);
    lock.lock();
  }
}

// Reserves a buffer under the lock, builds the texture without it, then locks again to queue the
// frame. From the reservation on, every way out must give the buffer back, through the frame's
// destructor or by hand.
void Direct3D11CaptureFramePool::Produce(std::shared_ptr<const std::vector<uint32_t>> content, int width, int height) {
  SizeInt32 size;
  IDirect3DDevice* runtime_device;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    {
      std::lock_guard<std::mutex> account_lock(account_->mu);
      // Check and increment share one lock, so two sessions on this pool cannot both take the last
      // buffer. With buffers_ at 2 and two frames unreleased, this content is skipped.
      if (account_->in_use >= buffers_) return;  // every buffer is queued or held: no frame
      ++account_->in_use;
    }
    size = size_;
    runtime_device = device_;
    // Keeps the device object alive if Recreate replaces it while the texture is being made.
    runtime_device->AddRef();
  }
  ID3D11Device* device = nullptr;
  ID3D11Texture2D* texture = nullptr;
  HRESULT hr = runtime_device->GetD3D11Device(&device);
  runtime_device->Release();
  if (SUCCEEDED(hr) && width == size.Width && height == size.Height) {
    // Content of the surface's size whose rows have the device's alignment is shown as it is.
    hr = ShareSurfaceTexture(device, static_cast<UINT>(width), static_cast<UINT>(height), content, &texture);
    // S_FALSE is a success code that leaves texture null, which is what leads to the copying
    // branch.
    if (hr == S_FALSE) hr = S_OK;  // not shareable: copied below
  }
  if (SUCCEEDED(hr) && texture == nullptr) {
    texture = account_->TakeSpare(device, size);
    if (texture == nullptr) {
      hr = CreateSurfaceTexture(device, static_cast<UINT>(size.Width), static_cast<UINT>(size.Height), nullptr,
                                &texture);
    }
    if (texture != nullptr) {
      // The content at the surface's top-left, clipped; the rest blank.
      hr = FillSurfaceTexture(texture, content->data(), width, height);
      if (FAILED(hr)) {
        texture->Release();
        texture = nullptr;
      }
    }
  }
  if (device != nullptr) device->Release();
  // Made even when hr is a failure, with a null texture, so the handler still runs and learns the
  // error from Surface. The frame takes over the texture's reference.
  auto* frame = new (std::nothrow) Direct3D11CaptureFrame(texture, hr, SizeInt32{width, height}, account_);
  if (frame == nullptr) {
    if (texture != nullptr) texture->Release();
    std::lock_guard<std::mutex> account_lock(account_->mu);
    --account_->in_use;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Close may have run while the lock was free; a frame queued after that would stay in a queue
    // already emptied.
    if (!closed_) {
      queue_.push_back(frame);
      frame = nullptr;
      ++pending_calls_;
      // Counted before mu_ is released, so neither the loop nor Close can subtract this call
      // before it was added.
      AddPending(1);
    }
  }
  if (frame != nullptr) {
    frame->Release();
    return;
  }
  wake_.notify_all();
}

HRESULT Direct3D11CaptureFramePool::CreateCaptureSession(GraphicsCaptureItem* item, GraphicsCaptureSession** session) {
  if (session == nullptr) return E_INVALIDARG;
  *session = nullptr;
  if (item == nullptr) return E_INVALIDARG;
  *session = new (std::nothrow) GraphicsCaptureSession(this, item);
  return *session != nullptr ? S_OK : E_OUTOFMEMORY;
}

// ---- session ---------------------------------------------------------------------------------

GraphicsCaptureSession::GraphicsCaptureSession(Direct3D11CaptureFramePool* pool, GraphicsCaptureItem* item)
    : pool_(pool), item_(item) {
  pool_->AddRef();
  item_->AddRef();
}

GraphicsCaptureSession::~GraphicsCaptureSession() {
  pool_->Release();
  item_->Release();
}

bool GraphicsCaptureSession::IsSupported() {
  return platform::settings::GetBool("os.api.GraphicsCaptureSession.IsSupported", true);
}

// Succeeds once per session: a second start, or one after Close, gives E_FAIL. The first frame is
// made before this returns, if the target has content and the pool a free buffer.
HRESULT GraphicsCaptureSession::StartCapture() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || started_) return E_FAIL;
    started_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(g_sessions_mu);
    // The list's own reference keeps a started session alive after its user releases it, until
    // Close takes it off the list.
    AddRef();
    Sessions().push_back(this);
  }
  g_started_sessions.fetch_add(1);
  // Called with no lock held, because Produce takes mu_ itself.
  Produce();
  return S_OK;
}

bool GraphicsCaptureSession::IsCursorCaptureEnabled() {
  std::lock_guard<std::mutex> lock(mu_);
  return cursor_;
}
HRESULT GraphicsCaptureSession::IsCursorCaptureEnabled(bool value) {
  std::lock_guard<std::mutex> lock(mu_);
  // Read at the start of each Produce, so a change shows from the next frame on.
  cursor_ = value;
  return S_OK;
}
bool GraphicsCaptureSession::IsBorderRequired() {
  std::lock_guard<std::mutex> lock(mu_);
  return border_;
}
HRESULT GraphicsCaptureSession::IsBorderRequired(bool value) {
  // Setting the property fails when the matching "os.api." setting is off, while reading it still
  // works.
  if (!ApiInformation::IsPropertyPresent("Windows.Graphics.Capture.GraphicsCaptureSession", "IsBorderRequired")) {
    return E_FAIL;
  }
  std::lock_guard<std::mutex> lock(mu_);
  border_ = value;
  return S_OK;
}
int64_t GraphicsCaptureSession::MinUpdateInterval() {
  std::lock_guard<std::mutex> lock(mu_);
  return min_interval_;
}
HRESULT GraphicsCaptureSession::MinUpdateInterval(int64_t value) {
  if (!ApiInformation::IsPropertyPresent("Windows.Graphics.Capture.GraphicsCaptureSession", "MinUpdateInterval")) {
    return E_FAIL;
  }
  std::lock_guard<std::mutex> lock(mu_);
  min_interval_ = value;
  return S_OK;
}

void GraphicsCaptureSession::Close() {
  bool was_started;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    was_started = started_;
  }
  if (!was_started) return;
  bool listed = false;
  {
    std::lock_guard<std::mutex> lock(g_sessions_mu);
    auto& list = Sessions();
    auto it = std::find(list.begin(), list.end(), this);
    if (it != list.end()) {
      list.erase(it);
      listed = true;
    }
  }
  // May drop the last reference and delete this object, so it comes after both locks are released
  // and nothing follows it.
  if (listed) Release();
}

// Makes no frame when the session is not running or the target yields no picture. The flags are
// copied under the lock, and the slow work is done without it.
void GraphicsCaptureSession::Produce() {
  bool cursor;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || !started_) return;
    cursor = cursor_;
  }
  internal::Image image;
  POINT origin{};
  bool ok = item_->window_ != nullptr ? internal::WindowContent(item_->window_, &image, &origin)
                                      : internal::MonitorPicture(item_->monitor_, &image, &origin);
  if (!ok || image.width <= 0 || image.height <= 0 || image.pixels == nullptr) return;
  POINT at;
  if (cursor && internal::CursorAt(&at)) {
    // The desktop's pixels are shared: the cursor is drawn into a copy.
    auto copy = std::make_shared<std::vector<uint32_t>>(*image.pixels);
    std::vector<uint32_t>& with_cursor = *copy;
    // Moves the cursor from desktop to image coordinates: at (1925, 10) with origin (1920, 0) the
    // square covers columns 5 to 12 and rows 10 to 17. The test inside clips it at the image's
    // edges.
    for (int y = at.y - origin.y; y < at.y - origin.y + kCursorSize; ++y) {
      for (int x = at.x - origin.x; x < at.x - origin.x + kCursorSize; ++x) {
        if (x >= 0 && y >= 0 && x < image.width && y < image.height) {
          with_cursor[static_cast<size_t>(y) * image.width + x] = kCursorColor;
        }
      }
    }
    pool_->Produce(std::move(copy), image.width, image.height);
    return;
  }
  pool_->Produce(std::move(image.pixels), image.width, image.height);
}

// ---- API information and access --------------------------------------------------------------

namespace ApiInformation {
// Needs both the contract's switch and a high enough major version. With the default settings,
// major 14 is present and 15 is not.
bool IsApiContractPresent(const char* contract, uint16_t major) {
  if (contract == nullptr) return false;
  return platform::settings::GetBool(std::string("os.api.") + contract, true) &&
         major <= platform::settings::GetInt(std::string("os.api.") + contract + ".major", 14);
}
bool IsPropertyPresent(const char* type, const char* property) {
  if (type == nullptr || property == nullptr) return false;
  return platform::settings::GetBool(std::string("os.api.") + type + "." + property, true);
}
bool IsMethodPresent(const char* type, const char* method) { return IsPropertyPresent(type, method); }
}  // namespace ApiInformation

namespace GraphicsCaptureAccess {
// The kind does not affect the answer, and an empty completion is skipped.
void RequestAccessAsync(GraphicsCaptureAccessKind, const std::function<void(AsyncStatus, AppCapabilityAccessStatus)>& completed) {
  bool allowed = platform::settings::GetBool("os.capture_access_allowed", true);
  if (completed) {
    completed(AsyncStatus::Completed, allowed ? AppCapabilityAccessStatus::Allowed : AppCapabilityAccessStatus::DeniedBySystem);
  }
}
}  // namespace GraphicsCaptureAccess

}  // namespace wingfx::capture

namespace wingfx::internal {

// A null window refreshes every started session. Otherwise the sessions on that window are
// refreshed, and so are all monitor sessions, whose window() is null, since the change may show on
// their monitor.
void DesktopChanged(HWND window) {
  std::vector<capture::GraphicsCaptureSession*> targets;
  {
    std::lock_guard<std::mutex> lock(capture::g_sessions_mu);
    for (capture::GraphicsCaptureSession* s : capture::Sessions()) {
      if (window == nullptr || s->window() == nullptr || s->window() == window) {
        // Holds the session while it is used outside the list lock. If it is closed meanwhile, its
        // Produce returns without a frame.
        s->AddRef();
        targets.push_back(s);
      }
    }
  }
  for (capture::GraphicsCaptureSession* s : targets) {
    s->Produce();
    s->Release();
  }
}

}  // namespace wingfx::internal

extern "C" {

// Returns 0 once no posted call is left, or -1 on timeout. A timeout of zero or less only checks
// the present state. A handler's own call counts until it returns, so waiting from inside a
// handler times out.
int wingfx_flush(int timeout_ms) {
  std::unique_lock<std::mutex> lock(wingfx::capture::g_flush_mu);
  bool done = wingfx::capture::g_flush_cv.wait_for(lock, std::chrono::milliseconds(std::max(0, timeout_ms)),
                                                   [] { return wingfx::capture::g_pending_calls == 0; });
  return done ? 0 : -1;
}

int wingfx_started_sessions(void) { return wingfx::capture::g_started_sessions.load(); }

}  // extern "C"
