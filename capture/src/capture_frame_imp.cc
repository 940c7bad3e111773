#include "capture_frame_imp.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform_helpers.h"
#include "ralto_base_render.h"

namespace ralto_uwp_capture {

namespace {

constexpr int kDibExtraColumns = 8;      // the print target is this much wider than the window
constexpr int kTrimBudget = 16;          // trim passes after a geometry change
constexpr int kStableTrims = 4;          // identical trim results after which trimming stops
constexpr int kTrimScanLimit = 100;      // pixels scanned from each edge
constexpr int kTrimBonusAbove = 18;      // a blank run longer than this cuts one more pixel
constexpr uint32_t kBlankClear = 0x00000000u;
constexpr uint32_t kBlankBlack = 0xFF000000u;
constexpr UINT kPrintClientOnly = PW_CLIENTONLY | PW_RENDERFULLCONTENT;
constexpr UINT kPrintWholeWindow = PW_RENDERFULLCONTENT;

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

bool IsBlank(uint32_t pixel) { return pixel == kBlankClear || pixel == kBlankBlack; }

int WithBonus(int count) { return count > kTrimBonusAbove ? count + 1 : count; }

D3D11_TEXTURE2D_DESC TextureDesc(int width, int height, D3D11_USAGE usage, UINT bind, UINT cpu) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = static_cast<UINT>(width);
  desc.Height = static_cast<UINT>(height);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = usage;
  desc.BindFlags = bind;
  desc.CPUAccessFlags = cpu;
  return desc;
}

}  // namespace

capture_frame_imp::capture_frame_imp(ID3D11Device* device, ID3D11DeviceContext* context, HMONITOR monitor,
                                     HWND window, bool client_only, bool blend)
    : window_(window), monitor_(monitor), blend_(blend), client_only_(client_only), device_(device), context_(context) {}

capture_frame_imp::~capture_frame_imp() {
  ReleaseResources();
  if (region_ != nullptr) DeleteObject(reinterpret_cast<HGDIOBJ>(region_));
  if (scaler_ != nullptr) {
    scaler_->Release();
    delete scaler_;
  }
}

void capture_frame_imp::ReleaseDib() {
  if (dib_dc_ != nullptr) {
    SelectObject(dib_dc_, dib_previous_);
    DeleteDC(dib_dc_);
  }
  if (dib_ != nullptr) DeleteObject(reinterpret_cast<HGDIOBJ>(dib_));
  dib_dc_ = nullptr;
  dib_ = nullptr;
  dib_previous_ = nullptr;
  dib_bits_ = nullptr;
  dib_width_ = 0;
  dib_height_ = 0;
}

void capture_frame_imp::ReleaseResources() {
  ReleaseDib();
  AlignedFree(data_);
  data_ = nullptr;
  SafeRelease(shader_view_);
  SafeRelease(texture_);
  SafeRelease(scaled_target_);
  texture_width_ = 0;
  texture_height_ = 0;
}

void capture_frame_imp::ReplaceRegion(const RECT& rect) {
  if (region_ != nullptr) DeleteObject(reinterpret_cast<HGDIOBJ>(region_));
  region_ = CreateRectRgn(rect.left, rect.top, rect.right, rect.bottom);
}

bool capture_frame_imp::Recreate(int tw, int th, int width, int height, bool to_memory, bool downscale) {
  ReleaseResources();
  texture_width_ = tw;
  texture_height_ = th;
  width_ = width;
  height_ = height;
  pitch_ = width * 4;
  size_ = pitch_ * height;
  downscaled_layout_ = downscale;
  memory_layout_ = to_memory;
  bool ok = true;
  if (to_memory) {
    data_ = static_cast<uint8_t*>(AlignedAlloc(static_cast<size_t>(size_)));
    ok = data_ != nullptr;
    if (ok) {
      D3D11_TEXTURE2D_DESC desc = TextureDesc(tw, th, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
      ok = SUCCEEDED(device_->CreateTexture2D(&desc, nullptr, &texture_));
    }
    if (ok && downscale) {
      D3D11_TEXTURE2D_DESC desc = TextureDesc(tw, th, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0);
      ok = SUCCEEDED(device_->CreateTexture2D(&desc, nullptr, &scaled_target_));
    }
  } else {
    // A blend frame's texture is viewed by shaders also when it is drawn into.
    UINT bind = (downscale ? D3D11_BIND_RENDER_TARGET : 0u) | (blend_ ? D3D11_BIND_SHADER_RESOURCE : 0u);
    D3D11_TEXTURE2D_DESC desc = TextureDesc(tw, th, D3D11_USAGE_DEFAULT, bind, 0);
    ok = SUCCEEDED(device_->CreateTexture2D(&desc, nullptr, &texture_));
    if (ok && blend_) {
      D3D11_SHADER_RESOURCE_VIEW_DESC view{};
      view.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
      view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
      view.Texture2D.MostDetailedMip = 0;
      view.Texture2D.MipLevels = 1;
      ok = SUCCEEDED(device_->CreateShaderResourceView(texture_, &view, &shader_view_));
    }
  }
  if (!ok) ReleaseResources();
  return ok;
}

bool capture_frame_imp::CopyToMemory(ID3D11Texture2D* staging) {
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (FAILED(context_->Map(staging, 0, D3D11_MAP_READ, 0, &mapped))) return false;
  if (mapped.pData == nullptr) {
    context_->Unmap(staging, 0);
    return false;
  }
  const auto* src = static_cast<const uint8_t*>(mapped.pData);
  if (mapped.RowPitch == static_cast<UINT>(pitch_)) {
    std::memcpy(data_, src, static_cast<size_t>(size_));
  } else {
    const size_t row = std::min<size_t>(static_cast<size_t>(pitch_), mapped.RowPitch);
    for (int y = 0; y < height_; ++y) {
      std::memcpy(data_ + static_cast<size_t>(y) * pitch_, src + static_cast<size_t>(y) * mapped.RowPitch, row);
    }
  }
  context_->Unmap(staging, 0);
  return true;
}

bool capture_frame_imp::Downscale(ID3D11Texture2D* source, bool to_memory) {
  if (scaler_ != nullptr && scaler_->device() != device_) {
    scaler_->Release();
    delete scaler_;
    scaler_ = nullptr;
    return false;
  }
  if (scaler_ == nullptr) {
    scaler_ = new (std::nothrow) ralto_base_render;
    if (scaler_ == nullptr) return false;
    if (scaler_->Init(device_, context_) != ralto_base_render::kInitOk) {
      delete scaler_;
      scaler_ = nullptr;
      return false;
    }
  }
  if (!to_memory) return scaler_->Draw(source, texture_);
  if (!scaler_->Draw(source, scaled_target_)) return false;
  context_->CopyResource(texture_, scaled_target_);
  return CopyToMemory(texture_);
}

bool capture_frame_imp::UpdateFromSurface(ID3D11Texture2D* source, bool client_only, bool to_memory, float scale) {
  if (source == nullptr) return false;
  ContextLock lock(context_);
  D3D11_TEXTURE2D_DESC desc;
  source->GetDesc(&desc);
  const int surface_w = static_cast<int>(desc.Width);
  const int surface_h = static_cast<int>(desc.Height);
  if (surface_w <= 0 || surface_h <= 0) return false;

  RECT r{};
  int m_left = 0, m_top = 0, m_right = 0, m_bottom = 0, off_x = 0, off_y = 0;
  if (window_ != nullptr) {
    const DpiHelper& dpi = DpiHelper::Instance();
    if (!dpi.WindowRectPhysical(window_, &r) || r.left < kMinCoordinate || r.top < kMinCoordinate) return false;
    const int ww = r.right - r.left;
    const int wh = r.bottom - r.top;
    if (client_only) {
      RECT c{};
      if (!dpi.ClientRectPhysical(window_, &c) || c.left < kMinCoordinate || c.top < kMinCoordinate) return false;
      m_left = c.left - r.left;
      m_top = c.top - r.top;
      m_right = r.right - c.right;
      m_bottom = r.bottom - c.bottom;
      if (m_left < 0 || m_top < 0 || m_right < 0 || m_bottom < 0) return false;  // client outside its window
    }
    if (surface_w < ww) {
      r.right = r.left + surface_w;
    } else {
      off_x = (surface_w - ww) / 2;
    }
    if (surface_h < wh) {
      r.bottom = r.top + surface_h;
    } else {
      off_y = (surface_h - wh) / 2;
    }
    r = RECT{r.left + m_left, r.top + m_top, r.right - m_right, r.bottom - m_bottom};
  } else if (monitor_ != nullptr) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(monitor_, &info)) return false;
    r = info.rcMonitor;
    if (r.left < kMinCoordinate || r.top < kMinCoordinate) return false;
  } else {
    return false;
  }

  const bool downscale = IsDownscale(scale);
  const int g = r.right - r.left;
  const int h = r.bottom - r.top;
  if (g <= 0 || h <= 0 || g > kMaxCaptureSize || h > kMaxCaptureSize) return false;
  int tw = Even(surface_w);
  int th = Even(surface_h);
  if (downscale) {
    tw = ScaleEven(surface_w, scale);
    th = ScaleEven(surface_h, scale);
  }
  if (tw <= 0 || th <= 0) return false;
  // The frame describes what its image holds: the even part of the rectangle that is copied, or,
  // for a downscaled memory frame, the scaled image.
  int width = Even(g);
  int height = Even(h);
  if (downscale) {
    width = to_memory ? tw : g;
    height = to_memory ? th : h;
  }
  if (width <= 0 || height <= 0) return false;
  const RECT shown = downscale ? r : RECT{r.left, r.top, r.left + width, r.top + height};

  bool recreate = true;
  if (!SameRect(shown, rect_)) {
    rect_ = shown;
    ReplaceRegion(rect_);
  } else if (tw == texture_width_ && th == texture_height_ && texture_ != nullptr && width == width_ &&
             height == height_ && (!to_memory || data_ != nullptr) && downscaled_layout_ == downscale &&
             memory_layout_ == to_memory) {
    recreate = false;
  }
  if (recreate && !Recreate(tw, th, width, height, to_memory, downscale)) return false;

  if (downscale) return Downscale(source, to_memory);

  D3D11_BOX box{};
  box.left = static_cast<UINT>(m_left + off_x);
  box.top = static_cast<UINT>(m_top + off_y);
  box.right = box.left + static_cast<UINT>(width);
  box.bottom = box.top + static_cast<UINT>(height);
  box.front = 0;
  box.back = 1;
  if (box.right > desc.Width || box.bottom > desc.Height) return false;
  context_->CopySubresourceRegion(texture_, 0, 0, 0, 0, source, 0, &box);
  if (!to_memory) return true;
  return CopyToMemory(texture_);
}

int capture_frame_imp::PrintFailure() {
  ++failure_count_;
  return failure_count_ <= kMaxPrintFailures ? kPrintSkipped : kPrintFailing;
}

int capture_frame_imp::CapturePrintWindow() {
  WINDOWPLACEMENT placement{};
  placement.length = sizeof placement;
  if (!GetWindowPlacement(window_, &placement)) return kPrintUnusable;
  if (placement.showCmd == SW_SHOWMINIMIZED || placement.showCmd == SW_MINIMIZE ||
      (GetWindowLongW(window_, GWL_STYLE) & WS_VISIBLE) == 0) {
    return kPrintSkipped;
  }
  RECT r{};
  const DpiHelper& dpi = DpiHelper::Instance();
  if (!(client_only_ ? dpi.ClientRectPhysical(window_, &r) : dpi.WindowRectPhysical(window_, &r))) {
    return kPrintUnusable;
  }
  if (r.left < kMinCoordinate || r.top < kMinCoordinate) return kPrintSkipped;
  const int w = r.right - r.left;
  const int h = r.bottom - r.top;
  if (w > kMaxCaptureSize || h > kMaxCaptureSize) return kPrintSkipped;
  if (w < 1 || h < 1) return kPrintUnusable;

  const int dw = w + kDibExtraColumns;
  bool reset_trims = true;
  if (dib_ != nullptr && dib_width_ == dw && dib_height_ == h) {
    if (SameRect(r, saved_rect_)) {
      geometry_changed_ = false;
      reset_trims = false;
    }
  } else {
    ReleaseDib();
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = dw;
    info.bmiHeader.biHeight = -h;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    dib_dc_ = CreateCompatibleDC(nullptr);
    void* bits = nullptr;
    dib_ = dib_dc_ != nullptr ? CreateDIBSection(dib_dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    if (dib_ == nullptr) {
      ReleaseDib();
      return PrintFailure();
    }
    dib_previous_ = SelectObject(dib_dc_, reinterpret_cast<HGDIOBJ>(dib_));
    dib_bits_ = static_cast<uint32_t*>(bits);
    dib_width_ = dw;
    dib_height_ = h;
  }
  if (reset_trims) {
    geometry_changed_ = true;
    stable_count_ = 0;
    trim_budget_ = kTrimBudget;
    saved_rect_ = r;
  }
  if (!PrintWindow(window_, dib_dc_, client_only_ ? kPrintClientOnly : kPrintWholeWindow)) return PrintFailure();

  ContextLock lock(context_);
  if (texture_ == nullptr || (stable_count_ < kStableTrims && trim_budget_ > 0)) {
    --trim_budget_;
    auto at = [&](int x, int y) { return dib_bits_[static_cast<size_t>(y) * dw + x]; };
    const int cx = dw / 2;
    const int cy = h / 2;
    const int lim_x = std::min(cx, kTrimScanLimit);
    const int lim_y = std::min(cy, kTrimScanLimit);
    int n = 0;
    while (n < lim_y && IsBlank(at(cx, n))) ++n;
    const int top = n == lim_y ? 0 : WithBonus(n);
    n = 0;
    for (int y = h - 1; y > lim_y && IsBlank(at(cx, y)); --y) ++n;
    const int bottom = n >= lim_y ? 0 : WithBonus(n);
    n = 0;
    while (n < lim_x && IsBlank(at(n, cy))) ++n;
    const int left = n == lim_x ? 0 : WithBonus(n);
    n = 0;
    for (int x = dw - 1; x > lim_x && IsBlank(at(x, cy)); --x) ++n;
    const int right = n >= lim_x ? 0 : WithBonus(n);
    const int nw = dw - left - right;
    const int nh = h - top - bottom;
    if (texture_ != nullptr && !geometry_changed_ && nw == width_ && nh == height_ && left == trim_left_ &&
        top == trim_top_) {
      ++stable_count_;
    } else {
      SafeRelease(texture_);
      D3D11_TEXTURE2D_DESC desc = TextureDesc(nw, nh, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_WRITE);
      if (nw < 1 || nh < 1 || FAILED(device_->CreateTexture2D(&desc, nullptr, &texture_))) {
        ReleaseResources();
        return PrintFailure();
      }
      pitch_ = 0;
      size_ = 0;
      trim_left_ = left;
      trim_top_ = top;
      width_ = nw;
      height_ = nh;
      rect_ = RECT{r.left + left, r.top + top, r.left + left + nw, r.top + top + nh};
      ReplaceRegion(rect_);
    }
    geometry_changed_ = true;
  }

  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (FAILED(context_->Map(texture_, 0, D3D11_MAP_WRITE, 0, &mapped))) return PrintFailure();
  if (mapped.pData == nullptr) {
    context_->Unmap(texture_, 0);
    return PrintFailure();
  }
  const size_t row = std::min<size_t>(static_cast<size_t>(width_) * 4, mapped.RowPitch);
  auto* dst = static_cast<uint8_t*>(mapped.pData);
  for (int y = 0; y < height_; ++y) {
    std::memcpy(dst + static_cast<size_t>(y) * mapped.RowPitch,
                dib_bits_ + static_cast<size_t>(trim_top_ + y) * dw + trim_left_, row);
  }
  context_->Unmap(texture_, 0);
  failure_count_ = 0;
  return kPrintCaptured;
}

bool capture_frame_imp::Merge(const std::map<uintptr_t, capture_frame_inf*>&,
                              const std::map<uintptr_t, capture_frame_inf*>&, HRGN, bool, bool) {
  return false;
}

}  // namespace ralto_uwp_capture
