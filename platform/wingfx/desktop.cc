// The desktop: monitors, windows with their pixels, the cursor, and the User32 and GDI calls on
// them. One process-wide desktop guarded by one mutex; driver calls that change what a capture
// would show tell the capture runtime after releasing it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <unistd.h>

#include "settings/settings.h"
#include "wingfx/internal.h"

namespace {

constexpr uint64_t kHandleBase = uint64_t{1} << 32;  // handles live above 2^32
constexpr int kDefaultDpi = 96;
constexpr uint32_t kBlack = 0xFF000000u;

// Pixel buffers of a window's content, handed out shared (captures keep the buffer they show) and
// returned here by the last holder, so that presenting a frame of the same size reuses memory. A
// buffer is written only while the desktop alone holds it: taken from the free list, never in place.
class BufferRecycler : public std::enable_shared_from_this<BufferRecycler> {
 public:
  ~BufferRecycler() {
    for (std::vector<uint32_t>* v : free_) delete v;
  }
  // A buffer of `count` pixels with unspecified contents.
  std::shared_ptr<std::vector<uint32_t>> Take(size_t count) {
    std::vector<uint32_t>* v = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The most recently returned buffer first: it is the likeliest to be in cache.
      for (size_t i = free_.size(); i-- > 0;) {
        if (free_[i]->capacity() >= count) {
          v = free_[i];
          free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
    if (v == nullptr) v = new std::vector<uint32_t>;
    v->resize(count);
    std::shared_ptr<BufferRecycler> self = shared_from_this();
    return std::shared_ptr<std::vector<uint32_t>>(v, [self](std::vector<uint32_t>* done) { self->Return(done); });
  }

 private:
  static constexpr size_t kKeep = 4;  // free buffers kept per window
  void Return(std::vector<uint32_t>* v) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (free_.size() < kKeep) {
        free_.push_back(v);
        return;
      }
    }
    delete v;
  }
  std::mutex mu_;
  std::vector<std::vector<uint32_t>*> free_;
};

struct Window {
  std::string class_name;
  RECT rect{};
  RECT client{};
  bool visible = true;
  bool topmost = false;
  bool minimized = false;
  bool cloaked = false;
  int content_w = 0;
  int content_h = 0;
  std::shared_ptr<BufferRecycler> buffers = std::make_shared<BufferRecycler>();
  // Shared with captures in flight; never written once handed out.
  std::shared_ptr<const std::vector<uint32_t>> content;
};

struct Monitor {
  RECT rect{};
  int dpi = kDefaultDpi;
};

struct Desktop {
  std::mutex mu;
  uint64_t next_id = 1;
  std::map<uint64_t, Window> windows;
  std::vector<uint64_t> z_order;  // bottom first
  uint64_t foreground = 0;        // none
  std::vector<Monitor> monitors;
  POINT cursor{};
  bool cursor_shown = false;
  int print_failures = 0;
};

Desktop& TheDesktop() {
  static Desktop* desktop = new Desktop;  // lives until the process ends
  return *desktop;
}

uint64_t IdOf(HWND window) {
  auto value = reinterpret_cast<uintptr_t>(window);
  return value > kHandleBase ? (value - kHandleBase) >> 4 : 0;
}
HWND HandleOf(uint64_t id) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(kHandleBase + (id << 4))); }
size_t MonitorIndex(HMONITOR monitor) {
  auto value = reinterpret_cast<uintptr_t>(monitor);
  return value > kHandleBase ? static_cast<size_t>((value - kHandleBase) >> 4) - 1 : SIZE_MAX;
}

// Caller holds the desktop lock.
Window* Find(Desktop& d, HWND window) {
  auto it = d.windows.find(IdOf(window));
  return it == d.windows.end() ? nullptr : &it->second;
}
const Monitor* FindMonitor(Desktop& d, HMONITOR monitor) {
  size_t i = MonitorIndex(monitor);
  return i < d.monitors.size() ? &d.monitors[i] : nullptr;
}

int Width(const RECT& r) { return r.right - r.left; }
int Height(const RECT& r) { return r.bottom - r.top; }

int SystemDpi(Desktop& d) { return d.monitors.empty() ? kDefaultDpi : d.monitors.front().dpi; }

bool ProcAbsent(const char* name) {
  return !platform::settings::GetBool(std::string("os.user32.") + name, true);
}

// Whether the process sees physical pixels: it is per-monitor DPI aware exactly when the
// per-monitor conversion exists.
bool PerMonitorAware() { return !ProcAbsent("LogicalToPhysicalPointForPerMonitorDPI"); }

LONG ToLogical(LONG v, int dpi) { return static_cast<LONG>(std::lround(static_cast<double>(v) * kDefaultDpi / dpi)); }
LONG ToPhysical(LONG v, int dpi) { return static_cast<LONG>(std::lround(static_cast<double>(v) * dpi / kDefaultDpi)); }

// The pixel of the window at (x, y) relative to its window rectangle; blank outside its content.
uint32_t WindowPixel(const Window& w, int x, int y) {
  int off_x = std::max(0, (w.content_w - Width(w.rect)) / 2);
  int off_y = std::max(0, (w.content_h - Height(w.rect)) / 2);
  int cx = x + off_x, cy = y + off_y;
  if (cx < 0 || cy < 0 || cx >= w.content_w || cy >= w.content_h) return 0;
  return (*w.content)[static_cast<size_t>(cy) * w.content_w + cx];
}

bool ValidRect(const RECT& r) { return r.right >= r.left && r.bottom >= r.top; }

}  // namespace

// ---- internal --------------------------------------------------------------------------------

namespace wingfx::internal {

bool WindowContent(HWND window, Image* out, POINT* origin) {
  Desktop& d = TheDesktop();
  std::lock_guard<std::mutex> lock(d.mu);
  Window* w = Find(d, window);
  if (w == nullptr) return false;
  out->width = w->content_w;
  out->height = w->content_h;
  out->pixels = w->content;
  origin->x = w->rect.left - std::max(0, (w->content_w - Width(w->rect)) / 2);
  origin->y = w->rect.top - std::max(0, (w->content_h - Height(w->rect)) / 2);
  return true;
}

bool MonitorPicture(HMONITOR monitor, Image* out, POINT* origin) {
  Desktop& d = TheDesktop();
  std::lock_guard<std::mutex> lock(d.mu);
  const Monitor* m = FindMonitor(d, monitor);
  if (m == nullptr) return false;
  out->width = Width(m->rect);
  out->height = Height(m->rect);
  auto picture = std::make_shared<std::vector<uint32_t>>(static_cast<size_t>(out->width) * out->height, kBlack);
  origin->x = m->rect.left;
  origin->y = m->rect.top;
  for (int band = 0; band < 2; ++band) {
    for (uint64_t id : d.z_order) {
      const Window& w = d.windows[id];
      if (w.topmost != (band == 1) || !w.visible || w.minimized || w.cloaked) continue;
      for (int y = std::max(w.rect.top, m->rect.top); y < std::min(w.rect.bottom, m->rect.bottom); ++y) {
        for (int x = std::max(w.rect.left, m->rect.left); x < std::min(w.rect.right, m->rect.right); ++x) {
          (*picture)[static_cast<size_t>(y - m->rect.top) * out->width + (x - m->rect.left)] =
              WindowPixel(w, x - w.rect.left, y - w.rect.top);
        }
      }
    }
  }
  out->pixels = std::move(picture);
  return true;
}

bool CursorAt(POINT* at) {
  Desktop& d = TheDesktop();
  std::lock_guard<std::mutex> lock(d.mu);
  *at = d.cursor;
  return d.cursor_shown;
}

}  // namespace wingfx::internal

// ---- User32 ----------------------------------------------------------------------------------

extern "C" {

BOOL GetWindowRect(HWND window, RECT* rect) {
  Desktop& d = TheDesktop();
  std::lock_guard<std::mutex> lock(d.mu);
  Window* w = Find(d, window);
  if (w == nullptr || rect == nullptr) return 0;
  *rect = w->rect;
  if (!PerMonitorAware()) {
    int dpi = SystemDpi(d);
    *rect = RECT{ToLogical(rect->left, dpi), ToLogical(rect->top, dpi), ToLogical(rect->right, dpi),
                 ToLogical(rect->bottom, dpi)};
  }
  return 1;
}

BOOL GetClientRect(HWND window, RECT* rect) {
  Desktop& d = TheDesktop();
  std::lock_guard<std::mutex> lock(d.mu);
  Window* w = Find(d, window);
  if (w == nullptr || rect == nullptr) return 0;
  int dpi = PerMonitorAware() ? kDefaultDpi : SystemDpi(d);
  *rect = RECT{0, 0, ToLogical(Width(w->client), dpi), ToLogical(Height(w->client), dpi)};
  return 1;
}

BOOL ClientToScreen(HWND window, POINT* point) {
  Desktop& d = TheDesktop();
  std::lock_guard<std::mutex> lock(d.mu);
  Window* w = Find(d, window);
  if (w == nullptr || point == nullptr) return 0;
  int dpi = PerMonitorAware() ? kDefaultDpi : SystemDpi(d);
  point->x += ToLogical(w->client.left, dpi);
  point->y += ToLogical(w->client.top, dpi);
  return 1;
}

BOOL GetWindowPlacement(HWND window, WINDOWPLACEMENT* placement) {
  Desktop& d = TheDesktop();
  std::lock_guard<std::mutex> lock(d.mu);
  Window* w = Find(d, window);
  if (w == nullptr || placement == nullptr) return 0;
  placement->flags = 0;
  placement->showCmd = w->minimized ? SW_SHOWMINIMIZED : SW_SHOWNORMAL;
  placement->ptMinPosition = POINT{-1, -1};
  placement->ptMaxPosition = POINT{-1, -1};
  placement->rcNormalPosition = w->rect;
  return 1;
}

LONG GetWindowLongW(HWND window, int index) {
  Desktop& d = TheDesktop();
  std::lock_guard<std::mutex> lock(d.mu);
  Window* w = Find(d, window);
  if (w == nullptr) return 0;
  if (index == GWL_STYLE) return w->visible ? WS_VISIBLE : 0;
  if (index == GWL_EXSTYLE) return w->topmost ? WS_EX_TOPMOST : 0;
  return 0;
}

BOOL EnumWindows(WNDENUMPROC callback, LPARAM param) {
  if (callback == nullptr) return 0;
  std::vector<HWND> order;
  {
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mu);
    for (int band = 1; band >= 0; --band) {
      for (auto it = d.z_order.rbegin(); it != d.z_order.rend(); ++it) {
        if (d.windows[*it].topmost == (band == 1)) order.push_back(HandleOf(*it));
      }
    }
  }
  for (HWND w : order) {
    if (!callback(w, param)) break;
  }
  return 1;
}

int GetClassNameW(HWND window, wchar_t* name, int count) {
  if (name == nullptr || count <= 0) return 0;
  Desktop& d = TheDesktop();
  std::lock_guard<std::mutex> lock(d.mu);
  Window* w = Find(d, window);
  if (w == nullptr) return 0;
  const size_t n = std::min(w->class_name.size(), static_cast<size_t>(count - 1));
  for (size_t i = 0; i < n; ++i) name[i] = static_cast<wchar_t>(static_cast<unsigned char>(w->class_name[i]));
  name[n] = L'\0';
  return static_cast<int>(n);
}

int lstrcmpW(const wchar_t* a, const wchar_t* b) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  const int c = std::wcscmp(a, b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

HWND GetForegroundWindow(void) {
  Desktop& d = TheDesktop();
  std::lock_guard<std::mutex> lock(d.mu);
  return d.windows.count(d.foreground) != 0 ? HandleOf(d.foreground) : nullptr;
}

BOOL OffsetRect(RECT* rect, int dx, int dy) {
  if (rect == nullptr) return 0;
  rect->left += dx;
  rect->right += dx;
  rect->top += dy;
  rect->bottom += dy;
  return 1;
}

BOOL IntersectRect(RECT* out, const RECT* a, const RECT* b) {
  if (out == nullptr || a == nullptr || b == nullptr) return 0;
  RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
         std::min(a->bottom, b->bottom)};
  if (r.left >= r.right || r.top >= r.bottom) {
    *out = RECT{};
    return 0;
  }
  *out = r;
  return 1;
}

BOOL IsWindow(HWND window) {
  Desktop& d = TheDesktop();
  std::lock_guard<std::mutex> lock(d.mu);
  return Find(d, window) != nullptr;
}

BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info) {
  Desktop& d = TheDesktop();
  std::lock_guard<std::mutex> lock(d.mu);
  const Monitor* m = FindMonitor(d, monitor);
  if (m == nullptr || info == nullptr || info->cbSize < sizeof(MONITORINFO)) return 0;
  info->rcMonitor = m->rect;
  info->rcWork = m->rect;
  info->dwFlags = MonitorIndex(monitor) == 0 ? 1u : 0u;
  return 1;
}

static BOOL LogicalToPhysicalPointImpl(HWND window, POINT* point) {
  Desktop& d = TheDesktop();
  std::lock_guard<std::mutex> lock(d.mu);
  if (Find(d, window) == nullptr || point == nullptr) return 0;
  int dpi = SystemDpi(d);
  point->x = ToPhysical(point->x, dpi);
  point->y = ToPhysical(point->y, dpi);
  return 1;
}

static BOOL LogicalToPhysicalPointForPerMonitorDpiImpl(HWND window, POINT* point) {
  Desktop& d = TheDesktop();
  std::lock_guard<std::mutex> lock(d.mu);
  Window* w = Find(d, window);
  if (w == nullptr || point == nullptr) return 0;
  int dpi = kDefaultDpi;
  for (const Monitor& m : d.monitors) {
    if (w->rect.left >= m.rect.left && w->rect.left < m.rect.right && w->rect.top >= m.rect.top &&
        w->rect.top < m.rect.bottom) {
      dpi = m.dpi;
    }
  }
  point->x = ToPhysical(point->x, dpi);
  point->y = ToPhysical(point->y, dpi);
  return 1;
}

HMODULE GetModuleHandleW(const wchar_t* name) {
  static int user32_marker;
  if (name == nullptr || std::wcscmp(name, L"user32.dll") != 0) return nullptr;
  return reinterpret_cast<HMODULE>(&user32_marker);
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (module == nullptr || module != GetModuleHandleW(L"user32.dll") || name == nullptr) return nullptr;
  if (std::strcmp(name, "LogicalToPhysicalPoint") == 0 && !ProcAbsent(name)) {
    return reinterpret_cast<FARPROC>(&LogicalToPhysicalPointImpl);
  }
  if (std::strcmp(name, "LogicalToPhysicalPointForPerMonitorDPI") == 0 && !ProcAbsent(name)) {
    return reinterpret_cast<FARPROC>(&LogicalToPhysicalPointForPerMonitorDpiImpl);
  }
  return nullptr;
}

// ---- GDI -------------------------------------------------------------------------------------

}  // extern "C"

namespace {

enum class GdiKind { kDc, kBitmap, kRegion };

struct GdiObject {
  GdiKind kind = GdiKind::kDc;
  // Bitmap
  int width = 0;
  int height = 0;
  uint32_t* bits = nullptr;
  // Device context
  GdiObject* selected = nullptr;
  // Region: non-overlapping rectangles, banded (see Normalized)
  std::vector<RECT> rects;
};

bool EmptyRect(const RECT& r) { return r.left >= r.right || r.top >= r.bottom; }

// The union of `in` as GDI keeps regions: horizontal bands top to bottom, each a row of disjoint
// rectangles left to right, with equal neighbouring bands joined.
std::vector<RECT> Normalized(const std::vector<RECT>& in) {
  std::vector<LONG> ys;
  for (const RECT& r : in) {
    if (EmptyRect(r)) continue;
    ys.push_back(r.top);
    ys.push_back(r.bottom);
  }
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  std::vector<RECT> out;
  std::vector<std::pair<LONG, LONG>> previous;
  size_t previous_start = 0;
  for (size_t i = 0; i + 1 < ys.size(); ++i) {
    const LONG top = ys[i], bottom = ys[i + 1];
    std::vector<std::pair<LONG, LONG>> spans;
    for (const RECT& r : in) {
      if (!EmptyRect(r) && r.top <= top && r.bottom >= bottom) spans.emplace_back(r.left, r.right);
    }
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<LONG, LONG>> merged;
    for (const auto& sp : spans) {
      if (!merged.empty() && sp.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, sp.second);
      } else {
        merged.push_back(sp);
      }
    }
    if (!merged.empty() && merged == previous && out.back().bottom == top) {
      for (size_t k = previous_start; k < out.size(); ++k) out[k].bottom = bottom;
      continue;
    }
    previous_start = out.size();
    for (const auto& sp : merged) out.push_back(RECT{sp.first, top, sp.second, bottom});
    previous = std::move(merged);
  }
  return out;
}

RECT Bounds(const std::vector<RECT>& rects) {
  if (rects.empty()) return RECT{};
  RECT b = rects.front();
  for (const RECT& r : rects) {
    b.left = std::min(b.left, r.left);
    b.top = std::min(b.top, r.top);
    b.right = std::max(b.right, r.right);
    b.bottom = std::max(b.bottom, r.bottom);
  }
  return b;
}

int RegionType(const std::vector<RECT>& rects) {
  return rects.empty() ? NULLREGION : rects.size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

std::mutex g_gdi_mu;
std::set<const void*>& LiveGdi() {
  static auto* live = new std::set<const void*>;
  return *live;
}

GdiObject* NewGdi(GdiKind kind) {
  auto* obj = new (std::nothrow) GdiObject;
  if (obj == nullptr) return nullptr;
  obj->kind = kind;
  std::lock_guard<std::mutex> lock(g_gdi_mu);
  LiveGdi().insert(obj);
  return obj;
}

// The object behind a handle when it is live and of that kind. Caller holds g_gdi_mu.
GdiObject* Gdi(const void* handle, GdiKind kind) {
  if (handle == nullptr || LiveGdi().count(handle) == 0) return nullptr;
  auto* obj = static_cast<GdiObject*>(const_cast<void*>(handle));
  return obj->kind == kind ? obj : nullptr;
}

// The screen's device context for GetDC(NULL).
int g_screen_dc;

}  // namespace

extern "C" {

HDC GetDC(HWND window) { return window == nullptr ? reinterpret_cast<HDC>(&g_screen_dc) : nullptr; }
int ReleaseDC(HWND, HDC dc) { return dc == reinterpret_cast<HDC>(&g_screen_dc) ? 1 : 0; }

int GetDeviceCaps(HDC dc, int index) {
  if (dc != reinterpret_cast<HDC>(&g_screen_dc) || (index != LOGPIXELSX && index != LOGPIXELSY)) return 0;
  Desktop& d = TheDesktop();
  std::lock_guard<std::mutex> lock(d.mu);
  return SystemDpi(d);
}

HDC CreateCompatibleDC(HDC) { return reinterpret_cast<HDC>(NewGdi(GdiKind::kDc)); }

BOOL DeleteDC(HDC dc) {
  std::lock_guard<std::mutex> lock(g_gdi_mu);
  GdiObject* obj = Gdi(dc, GdiKind::kDc);
  if (obj == nullptr) return 0;
  LiveGdi().erase(obj);
  delete obj;
  return 1;
}

HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT usage, void** bits, HANDLE, DWORD) {
  if (bits != nullptr) *bits = nullptr;
  if (info == nullptr || usage != DIB_RGB_COLORS || info->bmiHeader.biBitCount != 32 ||
      info->bmiHeader.biCompression != BI_RGB || info->bmiHeader.biWidth <= 0 || info->bmiHeader.biHeight == 0) {
    return nullptr;
  }
  int64_t w = info->bmiHeader.biWidth;
  int64_t h = std::llabs(static_cast<int64_t>(info->bmiHeader.biHeight));
  if (w > 32768 || h > 32768) return nullptr;
  auto* pixels = new (std::nothrow) uint32_t[static_cast<size_t>(w * h)]();
  if (pixels == nullptr) return nullptr;
  GdiObject* obj = NewGdi(GdiKind::kBitmap);
  if (obj == nullptr) {
    delete[] pixels;
    return nullptr;
  }
  obj->width = static_cast<int>(w);
  obj->height = static_cast<int>(h);
  obj->bits = pixels;
  if (bits != nullptr) *bits = pixels;
  return reinterpret_cast<HBITMAP>(obj);
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  std::lock_guard<std::mutex> lock(g_gdi_mu);
  GdiObject* d = Gdi(dc, GdiKind::kDc);
  GdiObject* b = Gdi(object, GdiKind::kBitmap);
  if (d == nullptr || (object != nullptr && b == nullptr)) return nullptr;
  GdiObject* previous = d->selected;
  d->selected = b;
  return reinterpret_cast<HGDIOBJ>(previous);
}

BOOL DeleteObject(HGDIOBJ object) {
  std::lock_guard<std::mutex> lock(g_gdi_mu);
  if (object == nullptr || LiveGdi().count(object) == 0) return 0;
  auto* obj = reinterpret_cast<GdiObject*>(object);
  if (obj->kind == GdiKind::kDc) return 0;
  if (obj->kind == GdiKind::kBitmap) {
    for (const void* other : LiveGdi()) {
      auto* o = static_cast<GdiObject*>(const_cast<void*>(other));
      if (o->kind == GdiKind::kDc && o->selected == obj) return 0;  // still selected: refused
    }
    delete[] obj->bits;
  }
  LiveGdi().erase(obj);
  delete obj;
  return 1;
}

HRGN CreateRectRgn(int left, int top, int right, int bottom) {
  GdiObject* obj = NewGdi(GdiKind::kRegion);
  if (obj == nullptr) return nullptr;
  RECT r{std::min(left, right), std::min(top, bottom), std::max(left, right), std::max(top, bottom)};
  if (!EmptyRect(r)) obj->rects.push_back(r);
  return reinterpret_cast<HRGN>(obj);
}

int GetRgnBox(HRGN region, RECT* box) {
  std::lock_guard<std::mutex> lock(g_gdi_mu);
  GdiObject* obj = Gdi(region, GdiKind::kRegion);
  if (obj == nullptr || box == nullptr) return RGN_ERROR;
  *box = Bounds(obj->rects);
  return RegionType(obj->rects);
}

int CombineRgn(HRGN dest, HRGN a, HRGN b, int mode) {
  std::lock_guard<std::mutex> lock(g_gdi_mu);
  GdiObject* d = Gdi(dest, GdiKind::kRegion);
  GdiObject* ra = Gdi(a, GdiKind::kRegion);
  if (d == nullptr || ra == nullptr) return RGN_ERROR;
  if (mode == RGN_COPY) {
    d->rects = ra->rects;
    return RegionType(d->rects);
  }
  GdiObject* rb = Gdi(b, GdiKind::kRegion);
  if (mode != RGN_OR || rb == nullptr) return RGN_ERROR;
  std::vector<RECT> all = ra->rects;
  all.insert(all.end(), rb->rects.begin(), rb->rects.end());
  d->rects = Normalized(all);
  return RegionType(d->rects);
}

BOOL DeleteRgn(HRGN region) { return DeleteObject(reinterpret_cast<HGDIOBJ>(region)); }

DWORD GetRegionData(HRGN region, DWORD count, RGNDATA* data) {
  std::lock_guard<std::mutex> lock(g_gdi_mu);
  GdiObject* obj = Gdi(region, GdiKind::kRegion);
  if (obj == nullptr) return 0;
  const auto rects = static_cast<DWORD>(obj->rects.size());
  const DWORD need = static_cast<DWORD>(sizeof(RGNDATAHEADER) + rects * sizeof(RECT));
  if (data == nullptr || count < need) return need;
  data->rdh.dwSize = sizeof(RGNDATAHEADER);
  data->rdh.iType = 1;
  data->rdh.nCount = rects;
  data->rdh.nRgnSize = rects * sizeof(RECT);
  data->rdh.rcBound = Bounds(obj->rects);
  if (rects != 0) std::memcpy(data->Buffer, obj->rects.data(), rects * sizeof(RECT));
  return need;
}

BOOL PrintWindow(HWND window, HDC dc, UINT flags) {
  Desktop& d = TheDesktop();
  std::lock_guard<std::mutex> lock(d.mu);
  Window* w = Find(d, window);
  if (w == nullptr) return 0;
  if (d.print_failures > 0) {
    --d.print_failures;
    return 0;
  }
  std::lock_guard<std::mutex> gdi_lock(g_gdi_mu);
  GdiObject* target = Gdi(dc, GdiKind::kDc);
  if (target == nullptr || target->selected == nullptr) return 0;
  GdiObject& bmp = *target->selected;
  RECT area = (flags & PW_CLIENTONLY) != 0
                  ? RECT{w->client.left - w->rect.left, w->client.top - w->rect.top, w->client.right - w->rect.left,
                         w->client.bottom - w->rect.top}
                  : RECT{0, 0, Width(w->rect), Height(w->rect)};
  for (int y = 0; y < std::min(Height(area), bmp.height); ++y) {
    for (int x = 0; x < std::min(Width(area), bmp.width); ++x) {
      bmp.bits[static_cast<size_t>(y) * bmp.width + x] = WindowPixel(*w, area.left + x, area.top + y);
    }
  }
  return 1;
}

// ---- driver ----------------------------------------------------------------------------------

void wingfx_reset_desktop(void) {
  Desktop& d = TheDesktop();
  std::lock_guard<std::mutex> lock(d.mu);
  d.windows.clear();
  d.z_order.clear();
  d.monitors.clear();
  d.cursor_shown = false;
  d.print_failures = 0;
  d.foreground = 0;
}

HMONITOR wingfx_add_monitor(RECT rect, int dpi) {
  Desktop& d = TheDesktop();
  std::lock_guard<std::mutex> lock(d.mu);
  if (!ValidRect(rect) || dpi <= 0) return nullptr;
  d.monitors.push_back(Monitor{rect, dpi});
  return reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(kHandleBase + (d.monitors.size() << 4)));
}

HWND wingfx_create_window(const char* class_name, RECT window_rect, RECT client_rect, int topmost) {
  HWND handle;
  {
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mu);
    if (!ValidRect(window_rect) || !ValidRect(client_rect)) return nullptr;
    uint64_t id = d.next_id++;
    Window& w = d.windows[id];
    w.class_name = class_name != nullptr ? class_name : "";
    w.rect = window_rect;
    w.client = client_rect;
    w.topmost = topmost != 0;
    w.content_w = Width(window_rect);
    w.content_h = Height(window_rect);
    auto blank = w.buffers->Take(static_cast<size_t>(w.content_w) * w.content_h);
    std::fill(blank->begin(), blank->end(), 0u);
    w.content = std::move(blank);
    d.z_order.push_back(id);
    handle = HandleOf(id);
  }
  wingfx::internal::DesktopChanged(handle);
  return handle;
}

}  // extern "C"

namespace {

// Runs `change` on the window under the desktop lock, then tells the capture runtime.
template <typename F>
int ChangeWindow(HWND window, F change) {
  {
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mu);
    Window* w = Find(d, window);
    if (w == nullptr || !change(d, *w)) return -1;
  }
  wingfx::internal::DesktopChanged(window);
  return 0;
}

}  // namespace

extern "C" {

int wingfx_present(HWND window, const uint8_t* bgra, int width, int height, int pitch) {
  if (bgra == nullptr || width <= 0 || height <= 0 || width > 32768 || height > 32768 || pitch < width * 4) return -1;
  return ChangeWindow(window, [&](Desktop&, Window& w) {
    w.content_w = width;
    w.content_h = height;
    std::shared_ptr<std::vector<uint32_t>> next = w.buffers->Take(static_cast<size_t>(width) * height);
    std::vector<uint32_t>& pixels = *next;
    if (pitch == width * 4) {
      std::memcpy(pixels.data(), bgra, pixels.size() * 4);
    } else {
      for (int y = 0; y < height; ++y) {
        std::memcpy(&pixels[static_cast<size_t>(y) * width], bgra + static_cast<size_t>(y) * pitch,
                    static_cast<size_t>(width) * 4);
      }
    }
    w.content = std::move(next);
    return true;
  });
}

int wingfx_move_window(HWND window, RECT window_rect, RECT client_rect) {
  if (!ValidRect(window_rect) || !ValidRect(client_rect)) return -1;
  return ChangeWindow(window, [&](Desktop&, Window& w) {
    w.rect = window_rect;
    w.client = client_rect;
    return true;
  });
}

int wingfx_set_minimized(HWND window, int minimized) {
  return ChangeWindow(window, [&](Desktop&, Window& w) { return w.minimized = minimized != 0, true; });
}

int wingfx_set_visible(HWND window, int visible) {
  return ChangeWindow(window, [&](Desktop&, Window& w) { return w.visible = visible != 0, true; });
}

int wingfx_set_cloaked(HWND window, int cloaked) {
  return ChangeWindow(window, [&](Desktop&, Window& w) { return w.cloaked = cloaked != 0, true; });
}

int wingfx_set_foreground(HWND window) {
  return ChangeWindow(window, [&](Desktop& d, Window&) {
    uint64_t id = IdOf(window);
    d.z_order.erase(std::remove(d.z_order.begin(), d.z_order.end(), id), d.z_order.end());
    d.z_order.push_back(id);
    d.foreground = id;
    return true;
  });
}

int wingfx_close_window(HWND window) {
  {
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mu);
    uint64_t id = IdOf(window);
    if (d.windows.erase(id) == 0) return -1;
    d.z_order.erase(std::remove(d.z_order.begin(), d.z_order.end(), id), d.z_order.end());
  }
  wingfx::internal::DesktopChanged(nullptr);
  return 0;
}

void wingfx_set_cursor(int x, int y, int shown) {
  {
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mu);
    d.cursor = POINT{x, y};
    d.cursor_shown = shown != 0;
  }
  wingfx::internal::DesktopChanged(nullptr);
}

void wingfx_fail_print_window(int count) {
  Desktop& d = TheDesktop();
  std::lock_guard<std::mutex> lock(d.mu);
  d.print_failures = std::max(0, count);
}

// ---- OS facts --------------------------------------------------------------------------------

BOOL GetVersionExW(OSVERSIONINFOEXW* info) {
  namespace s = platform::settings;
  if (info == nullptr || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOEXW) || s::GetBool("os.version.fail")) return 0;
  info->dwMajorVersion = static_cast<DWORD>(s::GetInt("os.version.major", 10));
  info->dwMinorVersion = static_cast<DWORD>(s::GetInt("os.version.minor", 0));
  info->dwBuildNumber = static_cast<DWORD>(s::GetInt("os.version.build", 19045));
  info->dwPlatformId = static_cast<DWORD>(s::GetInt("os.version.platform", VER_PLATFORM_WIN32_NT));
  info->szCSDVersion[0] = L'\0';
  info->wServicePackMajor = 0;
  info->wServicePackMinor = 0;
  info->wSuiteMask = 0;
  info->wProductType = s::GetBool("os.version.server") ? VER_NT_SERVER : VER_NT_WORKSTATION;
  info->wReserved = 0;
  return 1;
}

}  // extern "C"

namespace {
int g_version_key;
int g_process;
int g_token;
constexpr const wchar_t* kVersionKey = L"Software\\Microsoft\\Windows NT\\CurrentVersion";
}  // namespace

extern "C" {

LONG RegOpenKeyExW(HKEY key, const wchar_t* sub_key, DWORD, DWORD, HKEY* result) {
  if (result == nullptr) return 87;  // ERROR_INVALID_PARAMETER
  *result = nullptr;
  if (key != HKEY_LOCAL_MACHINE || sub_key == nullptr || std::wcscmp(sub_key, kVersionKey) != 0) {
    return ERROR_FILE_NOT_FOUND;
  }
  *result = reinterpret_cast<HKEY>(&g_version_key);
  return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, const wchar_t* name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  if (key != reinterpret_cast<HKEY>(&g_version_key) || name == nullptr) return ERROR_FILE_NOT_FOUND;
  std::vector<BYTE> value;
  DWORD value_type = 0;
  if (std::wcscmp(name, L"CurrentMajorVersionNumber") == 0) {
    Json::Value v = platform::settings::Get("os.release.major");
    if (!v.isNull() && !v.isIntegral()) return ERROR_FILE_NOT_FOUND;
    DWORD number = v.isNull() ? 10 : static_cast<DWORD>(v.asInt64());
    value.resize(sizeof number);
    std::memcpy(value.data(), &number, sizeof number);
    value_type = REG_DWORD;
  } else if (std::wcscmp(name, L"ReleaseId") == 0) {
    Json::Value v = platform::settings::Get("os.release.id");
    if (!v.isNull() && !v.isString()) return ERROR_FILE_NOT_FOUND;
    std::string text = v.isNull() ? "2009" : v.asString();
    std::wstring wide(text.begin(), text.end());
    value.resize((wide.size() + 1) * sizeof(wchar_t));
    std::memcpy(value.data(), wide.c_str(), value.size());
    value_type = REG_SZ;
  } else {
    return ERROR_FILE_NOT_FOUND;
  }
  if (type != nullptr) *type = value_type;
  if (size == nullptr) return data == nullptr ? ERROR_SUCCESS : 87;
  DWORD have = *size;
  *size = static_cast<DWORD>(value.size());
  if (data == nullptr) return ERROR_SUCCESS;
  if (have < value.size()) return ERROR_MORE_DATA;
  std::memcpy(data, value.data(), value.size());
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) { return key == reinterpret_cast<HKEY>(&g_version_key) ? ERROR_SUCCESS : 6; }

HANDLE GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(&g_process); }

BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
  if (token == nullptr) return 0;
  *token = nullptr;
  if (process != GetCurrentProcess() || (access & TOKEN_QUERY) == 0 || platform::settings::GetBool("os.token.fail")) {
    return 0;
  }
  *token = reinterpret_cast<HANDLE>(&g_token);
  return 1;
}

BOOL GetTokenInformation(HANDLE token, int token_class, void* info, DWORD length, DWORD* returned) {
  if (token != reinterpret_cast<HANDLE>(&g_token) || token_class != TokenElevation) return 0;
  if (returned != nullptr) *returned = sizeof(TOKEN_ELEVATION);
  if (info == nullptr || length < sizeof(TOKEN_ELEVATION)) return 0;
  TOKEN_ELEVATION elevation{platform::settings::GetBool("os.elevated", geteuid() == 0) ? 1u : 0u};
  std::memcpy(info, &elevation, sizeof elevation);
  return 1;
}

BOOL CloseHandle(HANDLE handle) { return handle == reinterpret_cast<HANDLE>(&g_token) ? 1 : 0; }

}  // extern "C"
