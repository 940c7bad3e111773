// Draws one texture over the whole of another on the GPU, filtering linearly (the downscale of
// high-frame-rate mode).
//
// Runs on whichever thread updates the owning frame; it uses the device's immediate context, which
// the caller serialises (the frame's owner holds the context's multithread lock).
#pragma once

#include "wingfx/d3d11.h"

namespace ralto_uwp_capture {

class ralto_base_render {
 public:
  // Results of Init.
  static constexpr int kInitOk = 0;            // everything created
  static constexpr int kInitDeviceLost = -15;  // the device was removed or its access lost
  static constexpr int kInitRetry = 1;         // the device timed out waiting; may be tried again
  static constexpr int kInitFailed = -20;      // any other failure, or no device or context

  ralto_base_render() = default;
  // Releases what Init created.
  virtual ~ralto_base_render();
  ralto_base_render(const ralto_base_render&) = delete;
  ralto_base_render& operator=(const ralto_base_render&) = delete;

  [[nodiscard]] virtual int Init(ID3D11Device* device, ID3D11DeviceContext* context);
  // Releases every object, the context and the device; always true.
  virtual bool Release();
  // Draws the whole source stretched over the whole target; false leaves the target as it was.
  [[nodiscard]] bool Draw(ID3D11Texture2D* source, ID3D11Texture2D* target);

  ID3D11Device* device() const { return device_; }

 private:
  [[nodiscard]] int MapResult(HRESULT hr);

  ID3D11Device* device_ = nullptr;
  ID3D11DeviceContext* context_ = nullptr;
  ID3D11VertexShader* draw_vs_ = nullptr;
  ID3D11PixelShader* draw_ps_ = nullptr;
  ID3D11InputLayout* draw_layout_ = nullptr;
  ID3D11VertexShader* spare_vs_ = nullptr;
  ID3D11PixelShader* spare_ps_ = nullptr;
  ID3D11InputLayout* spare_layout_ = nullptr;
  ID3D11SamplerState* sampler_ = nullptr;
};

}  // namespace ralto_uwp_capture
