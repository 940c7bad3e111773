// One captured image: a BGRA texture on the host's device, optionally a CPU copy, the screen
// rectangle it shows in physical pixels, a region and flags. Filled from a capture surface by an
// item's delivery (UpdateFromSurface) or stand-alone by printing a window (CapturePrintWindow).
//
// Not locked: one thread at a time (the item's handler while it fills the frame, else the host).
// Callers hold the context's multithread lock (ContextLock) around the fill calls.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "capture_interfaces.h"

namespace ralto_uwp_capture {

class ralto_base_render;

class capture_frame_imp : public capture_frame_inf {
 public:
  // Results of CapturePrintWindow.
  static constexpr int kPrintCaptured = 0;    // the window was printed into the texture
  static constexpr int kPrintSkipped = 1;     // minimised, hidden, out of range, or failing (20 or fewer in a row)
  static constexpr int kPrintUnusable = 2;    // no placement, no rectangle, or an empty one
  static constexpr int kPrintFailing = -1;    // more than 20 failures in a row

  static constexpr int kMinCoordinate = -15360;  // a rectangle starting further left or up is refused
  static constexpr int kMaxCaptureSize = 4132;   // a wider or higher capture is refused
  static constexpr int kMaxPrintFailures = 20;

  capture_frame_imp(ID3D11Device* device, ID3D11DeviceContext* context, HMONITOR monitor, HWND window,
                    bool client_only, bool blend);
  ~capture_frame_imp() override;
  capture_frame_imp(const capture_frame_imp&) = delete;
  capture_frame_imp& operator=(const capture_frame_imp&) = delete;

  int GetWidth() override { return width_; }
  int GetHeight() override { return height_; }
  int GetSize() override { return size_; }
  int GetPitch() override { return pitch_; }
  RECT* GetRect() override { return &rect_; }
  HRGN GetRgn() override { return region_; }
  uint8_t* GetData() override { return data_; }
  ID3D11Texture2D* GetTexture2D() override { return texture_; }
  uint32_t GetFlag() override { return flags_; }

  void SetFlags(uint32_t flags) { flags_ = flags; }

  // Fills the frame from a capture surface; false when nothing usable was filled.
  [[nodiscard]] bool UpdateFromSurface(ID3D11Texture2D* source, bool client_only, bool to_memory, float scale);
  // Prints the window into the frame; one of the kPrint results.
  [[nodiscard]] int CapturePrintWindow();
  // Composes the frames into this one over the region's bounding box: backgrounds in key order,
  // then window frames in the windows' stacking order (the task manager and the foreground window
  // deferred), opaque frames copied, blend frames drawn over what is there inside the region's
  // rectangles. Keys are whole window handles. False for a refused box or a failed creation.
  static constexpr int kMaxMergeSize = 8228;  // a wider or higher merge box is refused
  [[nodiscard]] bool Merge(const std::map<uintptr_t, capture_frame_inf*>& windows,
                           const std::map<uintptr_t, capture_frame_inf*>& backgrounds, HRGN region, bool clear,
                           bool to_memory);

  ID3D11Device* device() const { return device_; }

 private:
  [[nodiscard]] bool CreateMergeTextures(int width, int height, bool to_memory);
  [[nodiscard]] bool CreatePipeline();
  void ReleasePipeline();
  void Place(capture_frame_imp* source, const std::vector<RECT>& region_rects);
  void CopyFrom(capture_frame_imp* source);
  void BlendDraw(capture_frame_imp* source, const std::vector<RECT>& region_rects);
  [[nodiscard]] bool FillCpuCopy();
  [[nodiscard]] bool CreateShaderView();
  void ReleaseResources();
  void ReplaceRegion(const RECT& rect);
  [[nodiscard]] bool TargetRect(RECT* rect, RECT* margins, int surface_w, int surface_h, int* off_x, int* off_y);
  [[nodiscard]] bool Recreate(int tw, int th, int width, int height, bool to_memory, bool downscale);
  [[nodiscard]] bool Downscale(ID3D11Texture2D* source, bool to_memory);
  [[nodiscard]] bool CopyToMemory(ID3D11Texture2D* staging);
  [[nodiscard]] int PrintFailure();
  void ReleaseDib();

  int32_t size_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t pitch_ = 0;
  RECT rect_{};
  HRGN region_ = nullptr;
  uint8_t* data_ = nullptr;
  ID3D11Texture2D* texture_ = nullptr;
  int32_t texture_width_ = 0;
  int32_t texture_height_ = 0;
  HWND window_;
  HMONITOR monitor_;
  bool geometry_changed_ = false;
  bool blend_;
  bool client_only_;
  ID3D11Device* device_;
  ID3D11DeviceContext* context_;
  int32_t failure_count_ = 0;
  HDC dib_dc_ = nullptr;
  HBITMAP dib_ = nullptr;
  HGDIOBJ dib_previous_ = nullptr;
  uint32_t* dib_bits_ = nullptr;
  int32_t dib_width_ = 0;
  int32_t dib_height_ = 0;
  RECT saved_rect_{};
  int32_t trim_left_ = 0;
  int32_t trim_top_ = 0;
  int32_t trim_budget_ = 0;
  int32_t stable_count_ = 0;
  ID3D11ShaderResourceView* shader_view_ = nullptr;
  // A memory frame in high-frame-rate mode draws here, then copies to its staging texture.
  ID3D11Texture2D* scaled_target_ = nullptr;
  bool downscaled_layout_ = false;
  bool memory_layout_ = false;
  ralto_base_render* scaler_ = nullptr;
  uint32_t flags_ = 0;
  // A blend frame captured to memory keeps a viewable texture; its CPU copy comes through here.
  ID3D11Texture2D* staging_ = nullptr;
  // Merge target: the render target composed into, its view, and the blend pipeline (made once).
  ID3D11Texture2D* merge_target_ = nullptr;
  ID3D11RenderTargetView* target_view_ = nullptr;
  bool pipeline_created_ = false;
  ID3D11RasterizerState* merge_rasterizer_ = nullptr;
  ID3D11SamplerState* merge_sampler_ = nullptr;
  ID3D11BlendState* merge_blend_ = nullptr;
  ID3D11VertexShader* merge_vs_ = nullptr;
  ID3D11InputLayout* merge_layout_ = nullptr;
  ID3D11PixelShader* merge_ps_ = nullptr;
};

}  // namespace ralto_uwp_capture
