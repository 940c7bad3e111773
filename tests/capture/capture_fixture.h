// What the capture suites share: a fresh device and desktop per test, patterned images and
// textures, and reading a texture back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform_helpers.h"
#include "settings/settings.h"
#include "wingfx/d3d11.h"
#include "wingfx/wingfx.h"

namespace capture_test {

// Upper limit for the wait in TearDown, so that work which does not finish fails the test instead
// of hanging the run.
inline constexpr int kFlushMs = 10000;

// An opaque pattern that is never blank.
inline uint32_t Pattern(int x, int y, int seed) {
  // The lowest bit of blue is always set, so no pixel can pass for black. Red steps by 3 per
  // column and green by 5 per row, which exposes a crop that is off by one. For x 1, y 0 and seed
  // 2 the result is 0xFF050E03.
  return 0xFF000000u | (static_cast<uint32_t>((x * 3 + seed) & 0xFF) << 16) |
         (static_cast<uint32_t>((y * 5 + seed * 7) & 0xFF) << 8) | (static_cast<uint32_t>((x + y + seed) & 0xFE) | 1u);
}

inline std::vector<uint32_t> Image(int w, int h, int seed) {
  std::vector<uint32_t> img(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img[static_cast<size_t>(y) * w + x] = Pattern(x, y, seed);
  return img;
}

// There are no bounds checks, so the rectangle must lie inside the image. img_w is the row length
// of the source: an origin of 5, 3 in a 210 wide image starts at index 3 x 210 + 5.
inline std::vector<uint32_t> Crop(const std::vector<uint32_t>& img, int img_w, int x0, int y0, int w, int h) {
  std::vector<uint32_t> out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out.push_back(img[static_cast<size_t>(y0 + y) * img_w + x0 + x]);
  return out;
}

// Each target pixel is the rounded mean of its 2x2 block.
inline std::vector<uint32_t> Halve(const std::vector<uint32_t>& img, int w, int h) {
  std::vector<uint32_t> out;
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      uint32_t px = 0;
      for (int c = 0; c < 4; ++c) {
        auto ch = [&](int xx, int yy) { return (img[static_cast<size_t>(yy) * w + xx] >> (8 * c)) & 0xFFu; };
        // The four channels, alpha included, are averaged separately. Adding 2 before the division
        // rounds halves up: a sum of 6 gives 2, a sum of 5 gives 1.
        uint32_t sum = ch(2 * x, 2 * y) + ch(2 * x + 1, 2 * y) + ch(2 * x, 2 * y + 1) + ch(2 * x + 1, 2 * y + 1);
        px |= ((sum + 2) / 4) << (8 * c);
      }
      out.push_back(px);
    }
  }
  return out;
}

// The top-left w x h pixels of a texture.
inline std::vector<uint32_t> ReadTexture(ID3D11Texture2D* t, int w, int h) {
  int tw = 0, th = 0;
  // The first call only asks for the size, which the buffer needs. If the second fails, the empty
  // result differs from any expected image.
  wingfx_ReadTexture(t, nullptr, 0, &tw, &th);
  std::vector<uint32_t> all(static_cast<size_t>(tw) * th);
  if (wingfx_ReadTexture(t, reinterpret_cast<uint8_t*>(all.data()), all.size() * 4, &tw, &th) != 0) return {};
  return Crop(all, tw, 0, 0, w, h);
}

inline std::vector<uint32_t> ReadData(const uint8_t* data, int w, int h) {
  std::vector<uint32_t> out(static_cast<size_t>(w) * h);
  // Null data leaves zeros, which the pattern cannot contain, so a comparison fails instead of
  // crashing.
  if (data != nullptr) std::memcpy(out.data(), data, out.size() * 4);
  return out;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::settings::ClearOverrides();
    ralto_uwp_capture::ResetCachedOsFacts();
    wingfx_reset_desktop();
    monitor_ = wingfx_add_monitor(RECT{0, 0, 1920, 1080}, 96);
    // Counted before the device exists, so the device and all that is made from it must be gone by
    // the end.
    baseline_ = wingfx_live_objects();
    ASSERT_EQ(wingfx_CreateDevice(&device_, &context_), S_OK);
    context_->SetMultithreadProtected(1);
  }
  void TearDown() override {
    // Pending work may still hold references, so it is finished before anything is counted. The
    // context goes before the device, whose release must then return 0; a texture or frame left
    // over by a test shows up here.
    ASSERT_EQ(wingfx_flush(kFlushMs), 0);
    context_->Release();
    EXPECT_EQ(device_->Release(), 0u);
    EXPECT_EQ(wingfx_live_objects(), baseline_);
    platform::settings::ClearOverrides();
    ralto_uwp_capture::ResetCachedOsFacts();
    wingfx_reset_desktop();
  }

  // The caller owns the returned texture and must release it before the test ends.
  ID3D11Texture2D* Surface(int w, int h, const std::vector<uint32_t>& pixels) {
    D3D11_TEXTURE2D_DESC d{};
    d.Width = static_cast<UINT>(w);
    d.Height = static_cast<UINT>(h);
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    d.SampleDesc.Count = 1;
    d.Usage = D3D11_USAGE_DEFAULT;
    d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    D3D11_SUBRESOURCE_DATA data{pixels.data(), static_cast<UINT>(w) * 4, 0};
    ID3D11Texture2D* t = nullptr;
    EXPECT_EQ(device_->CreateTexture2D(&d, &data, &t), S_OK);
    return t;
  }

  // ASSERT_EQ needs a function returning void, and on failure it leaves only this helper, not the
  // calling test.
  static void Present(HWND w, const std::vector<uint32_t>& img, int width, int height) {
    ASSERT_EQ(wingfx_present(w, reinterpret_cast<const uint8_t*>(img.data()), width, height, width * 4), 0);
  }

  ID3D11Device* device_ = nullptr;
  ID3D11DeviceContext* context_ = nullptr;
  HMONITOR monitor_ = nullptr;
  long baseline_ = 0;
};

}  // namespace capture_test
