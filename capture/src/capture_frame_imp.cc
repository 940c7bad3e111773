/*
 * Holds the picture of one screen area and fills it in one of three ways: by copying part of a
 * surface texture, by having a window print itself into a bitmap, or by composing other frames
 * into one. Each way first works out the area in screen coordinates, rebuilds textures when size
 * or layout no longer fits, then moves the pixels. The ways share texture_, rect_, region_ and the
 * width and height, so each call replaces what the last one described. Work on the device context
 * runs under a ContextLock, and CPU copies end up in data_ as tightly packed rows.
 */
#include "capture_frame_imp.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <new>
#include <set>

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

// Two exact values count as blank: fully transparent black and opaque black. A dark grey, or black
// with a partial alpha such as 0x80000000, ends a blank run.
bool IsBlank(uint32_t pixel) { return pixel == kBlankClear || pixel == kBlankBlack; }

// The extra pixel starts above the limit: a run of 18 stays 18, a run of 19 becomes 20.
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

// The region and the scaler are freed here because ReleaseResources, which also runs whenever
// textures are rebuilt, leaves them alone. The pipeline objects are likewise kept across rebuilds
// and dropped here.
capture_frame_imp::~capture_frame_imp() {
  ReleaseResources();
  ReleasePipeline();
  if (region_ != nullptr) DeleteObject(reinterpret_cast<HGDIOBJ>(region_));
  if (scaler_ != nullptr) {
    scaler_->Release();
    delete scaler_;
  }
}

// The bitmap that came with the DC is selected back first, since GDI does not delete a bitmap that
// is still selected into a DC. Also used after a half-finished creation, when the DC exists but
// the bitmap does not. The zeroed size makes the next print build a new bitmap.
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

// Drops everything whose size depends on the image, the print bitmap included, but keeps rect_,
// region_, the scaler and the pipeline. The null texture_ is what makes each capture path rebuild
// on its next call, so a failed build can end here without further marking.
void capture_frame_imp::ReleaseResources() {
  ReleaseDib();
  AlignedFree(data_);
  data_ = nullptr;
  SafeRelease(shader_view_);
  SafeRelease(texture_);
  SafeRelease(scaled_target_);
  SafeRelease(staging_);
  SafeRelease(target_view_);
  SafeRelease(merge_target_);
  texture_width_ = 0;
  texture_height_ = 0;
}

// The frame owns region_, so the old handle is deleted before it is overwritten; otherwise each
// move of the window would leak a GDI object.
void capture_frame_imp::ReplaceRegion(const RECT& rect) {
  if (region_ != nullptr) DeleteObject(reinterpret_cast<HGDIOBJ>(region_));
  region_ = CreateRectRgn(rect.left, rect.top, rect.right, rect.bottom);
}

// tw and th size the textures; width and height size the frame and its CPU copy, and may be
// smaller than the texture. Rows in data_ have no padding: a 1920 by 1080 frame gets a pitch of
// 7680 and a size of 8294400 bytes. The layout flags are recorded so that UpdateFromSurface can
// tell when existing textures suit another request. If one step fails, everything is released
// again, so no partly built set remains.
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
  if (to_memory && blend_) {
    // Stays viewable for merging (drawn into directly by a downscale); the CPU copy goes through a
    // staging texture.
    data_ = static_cast<uint8_t*>(AlignedAlloc(static_cast<size_t>(size_)));
    ok = data_ != nullptr;
    if (ok) {
      UINT bind = D3D11_BIND_SHADER_RESOURCE | (downscale ? D3D11_BIND_RENDER_TARGET : 0u);
      D3D11_TEXTURE2D_DESC desc = TextureDesc(tw, th, D3D11_USAGE_DEFAULT, bind, 0);
      ok = SUCCEEDED(device_->CreateTexture2D(&desc, nullptr, &texture_));
    }
    if (ok) ok = CreateShaderView();
    if (ok) {
      D3D11_TEXTURE2D_DESC desc = TextureDesc(tw, th, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
      ok = SUCCEEDED(device_->CreateTexture2D(&desc, nullptr, &staging_));
    }
  } else if (to_memory) {
    // Without blending no shader needs to view the texture, so texture_ is itself the staging
    // texture that the CPU maps.
    data_ = static_cast<uint8_t*>(AlignedAlloc(static_cast<size_t>(size_)));
    ok = data_ != nullptr;
    if (ok) {
      D3D11_TEXTURE2D_DESC desc = TextureDesc(tw, th, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
      ok = SUCCEEDED(device_->CreateTexture2D(&desc, nullptr, &texture_));
    }
    // A staging texture cannot be bound as a render target, so the scaler draws into this separate
    // one and Downscale copies the result into texture_.
    if (ok && downscale) {
      D3D11_TEXTURE2D_DESC desc = TextureDesc(tw, th, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0);
      ok = SUCCEEDED(device_->CreateTexture2D(&desc, nullptr, &scaled_target_));
    }
  } else {
    // A blend frame's texture is viewed by shaders also when it is drawn into.
    UINT bind = (downscale ? D3D11_BIND_RENDER_TARGET : 0u) | (blend_ ? D3D11_BIND_SHADER_RESOURCE : 0u);
    D3D11_TEXTURE2D_DESC desc = TextureDesc(tw, th, D3D11_USAGE_DEFAULT, bind, 0);
    ok = SUCCEEDED(device_->CreateTexture2D(&desc, nullptr, &texture_));
    if (ok && blend_) ok = CreateShaderView();
  }
  if (!ok) ReleaseResources();
  return ok;
}

// texture_ must already exist and have been created with the shader-resource bind flag, which is
// why Recreate calls this for blend frames right after creating it.
bool capture_frame_imp::CreateShaderView() {
  D3D11_SHADER_RESOURCE_VIEW_DESC view{};
  view.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
  view.Texture2D.MostDetailedMip = 0;
  view.Texture2D.MipLevels = 1;
  return SUCCEEDED(device_->CreateShaderResourceView(texture_, &view, &shader_view_));
}

// staging_ exists just in the layout for blend frames kept in memory; there texture_ is a
// default-usage texture the CPU cannot map. In the other memory layout texture_ can be mapped
// directly. CopyResource needs both textures alike in size and format, which Recreate ensures by
// using tw and th for both.
bool capture_frame_imp::FillCpuCopy() {
  if (staging_ == nullptr) return CopyToMemory(texture_);
  context_->CopyResource(staging_, texture_);
  return CopyToMemory(staging_);
}

// Reads a staging texture into data_, which must already hold size_ bytes. Mapping for read
// without flags waits until the GPU has finished the copies queued before it, so the bytes are
// those of the current frame.
bool capture_frame_imp::CopyToMemory(ID3D11Texture2D* staging) {
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (FAILED(context_->Map(staging, 0, D3D11_MAP_READ, 0, &mapped))) return false;
  // The map itself succeeded, so it still has to be undone before giving up.
  if (mapped.pData == nullptr) {
    context_->Unmap(staging, 0);
    return false;
  }
  const auto* src = static_cast<const uint8_t*>(mapped.pData);
  // The driver may pad rows, and the texture may be wider than the frame. With a pitch of 40 and a
  // mapped pitch of 256, rows are read at 0, 256, 512 and written at 0, 40, 80. A single block
  // copy is right just when the two pitches are equal.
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

// Scales the whole source surface, not a cropped part of it. A scaler built for a different device
// is thrown away and this update fails; the next call finds none and builds a new one.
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
  // The draw target follows the layouts made by Recreate: texture_ itself when it can be a render
  // target, else scaled_target_ followed by a copy into the staging texture_.
  if (!to_memory) return scaler_->Draw(source, texture_);
  if (blend_) return scaler_->Draw(source, texture_) && FillCpuCopy();
  if (!scaler_->Draw(source, scaled_target_)) return false;
  context_->CopyResource(texture_, scaled_target_);
  return CopyToMemory(texture_);
}

// Finds the screen rectangle of the window or monitor, rebuilds the textures if that rectangle,
// the size or the layout changed, then scales or copies. The window takes precedence when both a
// window and a monitor are set. Failures before the rectangle is stored leave the previous image
// and its description as they were.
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
      // Distances from the window's edges to its client area. A window at 100 to 900 across with a
      // client area from 108 to 892 gives 8 on the left and 8 on the right. They shrink the
      // rectangle below and also shift the start of the copy box.
      m_left = c.left - r.left;
      m_top = c.top - r.top;
      m_right = r.right - c.right;
      m_bottom = r.bottom - c.bottom;
      if (m_left < 0 || m_top < 0 || m_right < 0 || m_bottom < 0) return false;  // client outside its window
    }
    // A surface smaller than the window cuts the rectangle on the right; a larger one is taken to
    // hold the window in its middle. For a surface 816 wide and a window 800 wide, off_x is 8, so
    // with a left margin of 8 the copy starts at column 16. Height is treated the same way.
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
    // For a monitor the margins and offsets stay zero, so the copy starts at the surface's origin.
    // cbSize has to be set before the call, or GetMonitorInfoW fails.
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
  // Textures are sized from the surface, not from the rectangle, so an unscaled texture can be
  // larger than the frame shown in its top left corner.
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
  // A downscaled frame that stays on the GPU keeps the unscaled rectangle size in width_ and
  // height_, while texture_ is tw by th. Code that reads such a texture must ask the texture for
  // its size, as CopyFrom does.
  if (downscale) {
    width = to_memory ? tw : g;
    height = to_memory ? th : h;
  }
  if (width <= 0 || height <= 0) return false;
  const RECT shown = downscale ? r : RECT{r.left, r.top, r.left + width, r.top + height};

  // Reuse needs the same rectangle as well as the same sizes and layout, so a window that merely
  // moved is rebuilt too. rect_ is stored before Recreate runs; if that fails, texture_ is null
  // and the next call rebuilds even though the rectangle now matches.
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
  // The box must lie inside the surface; a monitor rectangle larger than the surface handed in,
  // for example, ends here without copying.
  if (box.right > desc.Width || box.bottom > desc.Height) return false;
  // The pixels go to the texture's origin. Where the texture is larger than the box, the columns
  // and rows beyond width and height are not written.
  context_->CopySubresourceRegion(texture_, 0, 0, 0, 0, source, 0, &box);
  if (!to_memory) return true;
  return FillCpuCopy();
}

// Counts failures in a row: up to kMaxPrintFailures the caller is told the frame was skipped,
// after that that printing is failing. A successful capture sets the count back to zero.
int capture_frame_imp::PrintFailure() {
  ++failure_count_;
  return failure_count_ <= kMaxPrintFailures ? kPrintSkipped : kPrintFailing;
}

// Prints the window into a bitmap, trims blank borders and uploads the rest to a staging texture.
// A window that cannot be queried or has no area is unusable; a minimised, hidden, oversized or
// too far off-screen one is skipped. Those early returns neither touch the failure count nor the
// last image.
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

  // The added columns take part in the right-hand trim. For a window 800 wide the bitmap is 808
  // wide; if its last 8 columns are blank, right becomes 8 and the image is 800 wide again.
  const int dw = w + kDibExtraColumns;
  bool reset_trims = true;
  if (dib_ != nullptr && dib_width_ == dw && dib_height_ == h) {
    // The trim state carries on just when both size and position are unchanged. A moved window
    // keeps its bitmap but starts trimming afresh, because rect_ has to be worked out again from
    // the new position.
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
    // PrintWindow draws into whatever bitmap the DC holds, so ours must be selected; the previous
    // one is kept for ReleaseDib to put back.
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

  // Taken after PrintWindow, which blocks until the window has drawn, so other users of the
  // context are not held up by a slow window.
  ContextLock lock(context_);
  // After a reset the first pass creates the texture and the next four, if they give the same
  // trims, bring stable_count_ to 4; the sixth call then goes straight to the upload. If the
  // content keeps changing, the budget ends trimming after 16 passes and the last trims stay in
  // use.
  if (texture_ == nullptr || (stable_count_ < kStableTrims && trim_budget_ > 0)) {
    --trim_budget_;
    auto at = [&](int x, int y) { return dib_bits_[static_cast<size_t>(y) * dw + x]; };
    // Borders are judged from one column and one row through the middle, not from the whole edge.
    // Scans are tied to half the bitmap or 100 pixels, whichever is less.
    const int cx = dw / 2;
    const int cy = h / 2;
    const int lim_x = std::min(cx, kTrimScanLimit);
    const int lim_y = std::min(cy, kTrimScanLimit);
    int n = 0;
    while (n < lim_y && IsBlank(at(cx, n))) ++n;
    // A run that reaches the limit is taken for dark content rather than a border and nothing is
    // cut: with a limit of 100, 30 blank rows cut 31, while 100 blank rows cut 0.
    const int top = n == lim_y ? 0 : WithBonus(n);
    n = 0;
    // The scan from the far side may count past the limit, since it stops at position lim_y and
    // not after lim_y steps; hence the comparison with >= here and for the right edge.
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
      // The bonus pixels can use up the whole image: at a height of 60 the limit is 30, and 29
      // blank rows at the top and 29 at the bottom each become 30, leaving 0. The size test comes
      // first so that no texture is requested with such a size.
      if (nw < 1 || nh < 1 || FAILED(device_->CreateTexture2D(&desc, nullptr, &texture_))) {
        ReleaseResources();
        return PrintFailure();
      }
      // A printed image lives in texture_ alone; this path fills no CPU copy, so pitch and size
      // are zero.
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
  // The bitmap's rows are dw pixels apart and the texture's rows RowPitch bytes apart, so rows are
  // copied singly. With dw 808, trim_top_ 31 and trim_left_ 8, the first pixel read is number
  // 25056.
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

// ---- merge ---------------------------------------------------------------------------------

namespace {

// These small role descriptions are passed where Direct3D normally takes compiled shader bytecode.
// The input layout is created from the same vertex description as the vertex shader.
constexpr WINGFX_SHADER_ROLE_DESC kMergeVs{WINGFX_SHADER_MAGIC, WINGFX_VS_PASS_THROUGH};
constexpr WINGFX_SHADER_ROLE_DESC kMergePs{WINGFX_SHADER_MAGIC, WINGFX_PS_SAMPLE};
constexpr UINT kVertexFloats = 5;                                  // position x, y, z; texture u, v
constexpr UINT kVertexStride = kVertexFloats * sizeof(float);       // 20 bytes
constexpr UINT kQuadListVertices = 6;                               // two triangles
constexpr int kClassNameChars = 260;                                // class names are read this far
constexpr const wchar_t* kTaskManagerClass = L"TaskManagerWindow";
constexpr float kTransparentBlack[4] = {0.0f, 0.0f, 0.0f, 0.0f};
constexpr UINT kAllSamples = 0xFFFFFFFFu;
constexpr BYTE kWriteAllChannels = 0x0F;

// The region's rectangles; empty for a region without data.
std::vector<RECT> RegionRects(HRGN region) {
  // The first call, without a buffer, returns the size needed.
  const DWORD bytes = GetRegionData(region, 0, nullptr);
  if (bytes < sizeof(RGNDATAHEADER)) return {};
  std::vector<uint8_t> buffer(bytes);
  auto* data = reinterpret_cast<RGNDATA*>(buffer.data());
  if (GetRegionData(region, bytes, data) != bytes) return {};
  // The count is limited to what the buffer can hold as well as to what the header claims: 64
  // bytes less the 32-byte header leave room for two 16-byte rectangles.
  const size_t count = std::min<size_t>(data->rdh.nCount, (bytes - sizeof(RGNDATAHEADER)) / sizeof(RECT));
  std::vector<RECT> rects(count);
  if (count != 0) std::memcpy(rects.data(), data->Buffer, count * sizeof(RECT));
  return rects;
}

// The top-level windows with the visible style, in stacking order (topmost first).
BOOL CollectVisible(HWND window, LPARAM param) {
  if ((GetWindowLongW(window, GWL_STYLE) & WS_VISIBLE) != 0) {
    reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
  }
  return 1;
}

// Just a topmost Task Manager window matches; without that style it is painted at its ordinary
// place in the stacking order.
bool IsTaskManager(HWND window) {
  if ((GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOPMOST) == 0) return false;
  wchar_t name[kClassNameChars + 1] = {};
  if (GetClassNameW(window, name, kClassNameChars + 1) == 0) return false;
  return lstrcmpW(name, kTaskManagerClass) == 0;
}

// Gives null for a null pointer or another implementation of the interface; CopyFrom and Place
// both check for it.
capture_frame_imp* Source(capture_frame_inf* frame) { return dynamic_cast<capture_frame_imp*>(frame); }

}  // namespace

void capture_frame_imp::ReleasePipeline() {
  SafeRelease(merge_rasterizer_);
  SafeRelease(merge_sampler_);
  SafeRelease(merge_blend_);
  SafeRelease(merge_vs_);
  SafeRelease(merge_layout_);
  SafeRelease(merge_ps_);
}

// Stops at the first object that cannot be created and leaves the earlier ones in place; the
// caller releases them.
bool capture_frame_imp::CreatePipeline() {
  D3D11_RASTERIZER_DESC raster{};
  raster.FillMode = D3D11_FILL_SOLID;
  raster.CullMode = D3D11_CULL_NONE;
  raster.FrontCounterClockwise = 0;
  raster.DepthBias = 0;
  raster.DepthClipEnable = 0;
  // BlendDraw draws the same quad once for each region rectangle and relies on the scissor to
  // confine each draw. Without it, pixels would be blended several times.
  raster.ScissorEnable = 1;
  raster.MultisampleEnable = 0;
  raster.AntialiasedLineEnable = 0;
  if (FAILED(device_->CreateRasterizerState(&raster, &merge_rasterizer_))) return false;
  D3D11_SAMPLER_DESC sampler{};
  sampler.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
  sampler.AddressU = D3D11_TEXTURE_ADDRESS_CLAMP;
  sampler.AddressV = D3D11_TEXTURE_ADDRESS_CLAMP;
  sampler.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
  sampler.MipLODBias = 0;
  sampler.MaxAnisotropy = 1;
  sampler.MinLOD = 0;
  sampler.MaxLOD = FLT_MAX;
  if (FAILED(device_->CreateSamplerState(&sampler, &merge_sampler_))) return false;
  D3D11_BLEND_DESC blend{};
  blend.AlphaToCoverageEnable = 0;
  blend.IndependentBlendEnable = 0;
  D3D11_RENDER_TARGET_BLEND_DESC& rt = blend.RenderTarget[0];
  rt.BlendEnable = 1;
  // Expects colours already multiplied by their alpha. A source of 0.25 with alpha 0.5 over a
  // target of 0.8 gives 0.25 + 0.8 * 0.5 = 0.65.
  rt.SrcBlend = D3D11_BLEND_ONE;
  rt.DestBlend = D3D11_BLEND_INV_SRC_ALPHA;
  rt.BlendOp = D3D11_BLEND_OP_ADD;
  rt.SrcBlendAlpha = D3D11_BLEND_ONE;
  rt.DestBlendAlpha = D3D11_BLEND_INV_SRC_ALPHA;
  rt.BlendOpAlpha = D3D11_BLEND_OP_ADD;
  rt.RenderTargetWriteMask = kWriteAllChannels;
  if (FAILED(device_->CreateBlendState(&blend, &merge_blend_))) return false;
  if (FAILED(device_->CreateVertexShader(&kMergeVs, sizeof kMergeVs, nullptr, &merge_vs_))) return false;
  const D3D11_INPUT_ELEMENT_DESC layout[] = {
      {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
      {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0},
  };
  if (FAILED(device_->CreateInputLayout(layout, 2, &kMergeVs, sizeof kMergeVs, &merge_layout_))) return false;
  context_->IASetInputLayout(merge_layout_);
  return SUCCEEDED(device_->CreatePixelShader(&kMergePs, sizeof kMergePs, nullptr, &merge_ps_));
}

// Builds a render target to compose in and a staging texture_ of the same size to receive the
// result. data_ is allocated just for a merge to memory, and Merge asks for it before reusing
// textures, so a merge that stays on the GPU builds them anew each time.
bool capture_frame_imp::CreateMergeTextures(int width, int height, bool to_memory) {
  ReleaseResources();
  width_ = width;
  height_ = height;
  pitch_ = width * 4;
  size_ = pitch_ * height;
  texture_width_ = width;
  texture_height_ = height;
  downscaled_layout_ = false;
  memory_layout_ = to_memory;
  D3D11_TEXTURE2D_DESC staging = TextureDesc(width, height, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
  D3D11_TEXTURE2D_DESC target =
      TextureDesc(width, height, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0);
  D3D11_RENDER_TARGET_VIEW_DESC view{};
  view.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  view.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
  view.Texture2D.MipSlice = 0;
  if (FAILED(device_->CreateTexture2D(&staging, nullptr, &texture_)) ||
      FAILED(device_->CreateTexture2D(&target, nullptr, &merge_target_)) ||
      FAILED(device_->CreateRenderTargetView(merge_target_, &view, &target_view_))) {
    ReleaseResources();
    return false;
  }
  context_->OMSetRenderTargets(1, &target_view_, nullptr);
  D3D11_VIEWPORT viewport{0, 0, static_cast<float>(width), static_cast<float>(height), 0, 1};
  context_->RSSetViewports(1, &viewport);
  // The flag is set before the attempt, so creation is tried once per frame object and a failure
  // is not repeated at each resize.
  if (!pipeline_created_) {
    pipeline_created_ = true;
    // Without the pipeline blend frames are not drawn; the merge itself goes on.
    if (!CreatePipeline()) ReleasePipeline();
  }
  if (to_memory) {
    data_ = static_cast<uint8_t*>(AlignedAlloc(static_cast<size_t>(size_)));
    if (data_ == nullptr) {
      ReleaseResources();
      return false;
    }
  }
  return true;
}

// Copies the overlap of the two rectangles without blending. For a source spanning 100 to 300 and
// a target starting at 200, columns 100 to 200 of the source go to column 0 of the target.
void capture_frame_imp::CopyFrom(capture_frame_imp* source) {
  // Neither the target itself nor a frame without a texture is a source.
  if (source == nullptr || source == this || source->texture_ == nullptr) return;
  RECT common{};
  if (!IntersectRect(&common, &source->rect_, &rect_)) return;
  D3D11_TEXTURE2D_DESC have;
  source->texture_->GetDesc(&have);
  // Only what the source's texture holds is read: a downscaled frame's texture is smaller than its
  // rectangle.
  const LONG left = common.left - source->rect_.left;
  const LONG top = common.top - source->rect_.top;
  const LONG right = std::min<LONG>(common.right - source->rect_.left, static_cast<LONG>(have.Width));
  const LONG bottom = std::min<LONG>(common.bottom - source->rect_.top, static_cast<LONG>(have.Height));
  if (left >= right || top >= bottom) return;
  D3D11_BOX box{static_cast<UINT>(left), static_cast<UINT>(top), 0, static_cast<UINT>(right), static_cast<UINT>(bottom), 1};
  context_->CopySubresourceRegion(merge_target_, 0, static_cast<UINT>(common.left - rect_.left),
                                  static_cast<UINT>(common.top - rect_.top), 0, source->texture_, 0, &box);
}

void capture_frame_imp::BlendDraw(capture_frame_imp* source, const std::vector<RECT>& region_rects) {
  if (source->shader_view_ == nullptr || merge_vs_ == nullptr) return;
  // Turns target pixels into clip space, where x runs from -1 to 1 and y points up. In a target
  // 800 wide, a source at x 200 and 400 wide spans -0.5 to 0.5. Merge refuses empty areas, so the
  // halves are not zero.
  const float hw = static_cast<float>(width_) / 2;
  const float hh = static_cast<float>(height_) / 2;
  const auto x = static_cast<float>(source->rect_.left - rect_.left);
  const auto y = static_cast<float>(source->rect_.top - rect_.top);
  const auto fw = static_cast<float>(source->width_);
  const auto fh = static_cast<float>(source->height_);
  const float x0 = (x - hw) / hw, x1 = (x + fw - hw) / hw;
  const float y0 = -(y - hh) / hh, y1 = -(y + fh - hh) / hh;
  const float vertices[kQuadListVertices][kVertexFloats] = {
      {x0, y1, 0, 0, 1}, {x0, y0, 0, 0, 0}, {x1, y1, 0, 1, 1}, {x1, y1, 0, 1, 1}, {x0, y0, 0, 0, 0}, {x1, y0, 0, 1, 0},
  };
  D3D11_BUFFER_DESC desc{};
  desc.ByteWidth = sizeof vertices;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_VERTEX_BUFFER;
  D3D11_SUBRESOURCE_DATA data{vertices, 0, 0};
  ID3D11Buffer* buffer = nullptr;
  if (FAILED(device_->CreateBuffer(&desc, &data, &buffer))) return;
  const UINT stride = kVertexStride;
  const UINT offset = 0;
  // All state is set again for each source, because the end of a merge unbinds it and a reused
  // target does not pass through CreateMergeTextures.
  context_->IASetInputLayout(merge_layout_);
  context_->IASetVertexBuffers(0, 1, &buffer, &stride, &offset);
  context_->OMSetBlendState(merge_blend_, kTransparentBlack, kAllSamples);
  context_->RSSetState(merge_rasterizer_);
  context_->OMSetRenderTargets(1, &target_view_, nullptr);
  context_->VSSetShader(merge_vs_, nullptr, 0);
  context_->PSSetShader(merge_ps_, nullptr, 0);
  context_->PSSetShaderResources(0, 1, &source->shader_view_);
  context_->PSSetSamplers(0, 1, &merge_sampler_);
  context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  D3D11_VIEWPORT viewport{0, 0, static_cast<float>(width_), static_cast<float>(height_), 0, 1};
  context_->RSSetViewports(1, &viewport);
  for (RECT r : region_rects) {
    // Region rectangles are in screen coordinates and scissors in target pixels: with rect_.left
    // at 200, a rectangle from 500 to 600 becomes 300 to 400. The loop variable is a copy, so the
    // shared list stays unchanged for the next source.
    OffsetRect(&r, -rect_.left, -rect_.top);
    context_->RSSetScissorRects(1, &r);
    context_->Draw(kQuadListVertices, 0);
  }
  buffer->Release();
}

// Blend frames are drawn with alpha and clipped to the region's rectangles; the others overwrite
// what lies below and are clipped just to the region's bounding box.
void capture_frame_imp::Place(capture_frame_imp* source, const std::vector<RECT>& region_rects) {
  if (source == nullptr || source == this) return;
  RECT common{};
  if (!IntersectRect(&common, &source->rect_, &rect_)) return;
  if (source->blend_) {
    BlendDraw(source, region_rects);
  } else {
    CopyFrom(source);
  }
}

// Composes frames over the bounding box of the region: backgrounds first, then windows from the
// bottom of the stacking order up, so later ones cover earlier ones. The keys of the windows map
// are window handles as integers. The frames and the passed region remain the caller's.
bool capture_frame_imp::Merge(const std::map<uintptr_t, capture_frame_inf*>& windows,
                              const std::map<uintptr_t, capture_frame_inf*>& backgrounds, HRGN region, bool clear,
                              bool to_memory) {
  RECT box{};
  if (region == nullptr || GetRgnBox(region, &box) == RGN_ERROR) return false;
  // Widened to 64 bits before subtracting, so extreme coordinates cannot overflow ahead of the
  // size check. An empty region has an empty box and is refused here.
  const int64_t bw = static_cast<int64_t>(box.right) - box.left;
  const int64_t bh = static_cast<int64_t>(box.bottom) - box.top;
  if (box.left < kMinCoordinate || box.top < kMinCoordinate || bw <= 0 || bh <= 0 || bw > kMaxMergeSize ||
      bh > kMaxMergeSize) {
    return false;
  }
  const std::vector<RECT> region_rects = RegionRects(region);
  ContextLock lock(context_);
  const bool reuse = merge_target_ != nullptr && texture_ != nullptr && data_ != nullptr && width_ == bw && height_ == bh;
  if (!reuse && !CreateMergeTextures(static_cast<int>(bw), static_cast<int>(bh), to_memory)) return false;
  // With reused textures and clear false, the earlier pixels, rect_ and region_ stay, and the new
  // frames are laid over the previous result in its coordinates.
  if (!reuse || clear) {
    context_->ClearRenderTargetView(target_view_, kTransparentBlack);
    rect_ = box;
    if (region_ != nullptr) DeleteObject(reinterpret_cast<HGDIOBJ>(region_));
    // CombineRgn writes into an existing region, so an empty one is created for it first.
    region_ = CreateRectRgn(0, 0, 0, 0);
    if (region_ != nullptr) (void)CombineRgn(region_, region, nullptr, RGN_COPY);
  }

  for (const auto& [key, frame] : backgrounds) CopyFrom(Source(frame));

  std::vector<HWND> shown;
  (void)EnumWindows(&CollectVisible, reinterpret_cast<LPARAM>(&shown));
  std::vector<uintptr_t> deferred;
  std::set<uintptr_t> handled;
  // The list is topmost first, so it is walked backwards to paint the lowest window first. Windows
  // without a frame in the map are passed over.
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    const auto key = reinterpret_cast<uintptr_t>(*it);
    auto found = windows.find(key);
    if (found == windows.end()) continue;
    if (IsTaskManager(*it)) {
      deferred.push_back(key);
    } else {
      Place(Source(found->second), region_rects);
    }
    handled.insert(key);
  }
  // Frames whose window was not enumerated, such as one lacking the visible style, have no known
  // depth. They are painted above the enumerated ones in key order, with the foreground window
  // held back for the last step.
  if (handled.size() < windows.size()) {
    const auto foreground = reinterpret_cast<uintptr_t>(GetForegroundWindow());
    for (const auto& [key, frame] : windows) {
      if (handled.count(key) != 0) continue;
      if (key == foreground) {
        deferred.push_back(key);
      } else {
        Place(Source(frame), region_rects);
      }
    }
  }
  // Walked backwards, so a foreground window added by the step above is painted before a Task
  // Manager added earlier, which ends up on top.
  for (auto it = deferred.rbegin(); it != deferred.rend(); ++it) {
    auto found = windows.find(*it);
    if (found != windows.end()) Place(Source(found->second), region_rects);
  }

  // The render target cannot be mapped by the CPU, so the finished picture is moved to the staging
  // texture_.
  context_->CopyResource(texture_, merge_target_);
  // Leave nothing of ours bound: the context is shared with the host, and a bound object keeps its
  // device alive.
  ID3D11RenderTargetView* no_target = nullptr;
  ID3D11ShaderResourceView* no_view = nullptr;
  ID3D11SamplerState* no_sampler = nullptr;
  ID3D11Buffer* no_buffer = nullptr;
  const UINT zero = 0;
  context_->OMSetRenderTargets(1, &no_target, nullptr);
  context_->OMSetBlendState(nullptr, kTransparentBlack, kAllSamples);
  context_->RSSetState(nullptr);
  context_->VSSetShader(nullptr, nullptr, 0);
  context_->PSSetShader(nullptr, nullptr, 0);
  context_->PSSetShaderResources(0, 1, &no_view);
  context_->PSSetSamplers(0, 1, &no_sampler);
  context_->IASetInputLayout(nullptr);
  context_->IASetVertexBuffers(0, 1, &no_buffer, &zero, &zero);
  if (!to_memory) return true;
  return data_ != nullptr && CopyToMemory(texture_);
}

}  // namespace ralto_uwp_capture
