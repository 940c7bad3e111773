// The simulated Windows graphics: sampling and fill rule of the rasteriser, the runtime's
// validation, the device hooks, the desktop's calls and the capture runtime's frame pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.h"
#include "wingfx/capture.h"
#include "wingfx/d3d11.h"
#include "wingfx/wingfx.h"

namespace {

// Checks the simulated Direct3D 11 device, desktop and capture runtime through their public calls,
// mostly comparing whole pictures pixel by pixel. Device tests build a texture with Desc or
// Texture, draw or copy into it, fetch the result with Read and compare it with values computed in
// the test. Refused calls are detected through the device's running message count, which is
// compared either from a fresh device or from a count taken just before. Desktop and capture tests
// share process-wide settings and windows, so the fixtures reset both around each test. The device
// fixtures also demand a final reference count of zero, so each test has to release what it
// creates.
constexpr int kFlushMs = 10000;

// Starts from a zeroed description, so fields not set here, such as the misc flags and sample
// quality, are 0. One mip level, one array slice and one sample make subresource 0 the only one,
// which is why the tests pass 0 wherever a subresource index is asked for.
D3D11_TEXTURE2D_DESC Desc(UINT w, UINT h, D3D11_USAGE usage, UINT bind, UINT cpu) {
  D3D11_TEXTURE2D_DESC d{};
  d.Width = w;
  d.Height = h;
  d.MipLevels = 1;
  d.ArraySize = 1;
  d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  d.SampleDesc.Count = 1;
  d.Usage = usage;
  d.BindFlags = bind;
  d.CPUAccessFlags = cpu;
  return d;
}

// Sizes the result from the texture's own description and returns rows packed without padding, so
// callers index it as y * width + x. The size argument is in bytes, hence the factor 4. A failed
// read is reported by EXPECT, since ASSERT cannot be used in a function that returns a value, and
// the zero-filled vector still comes back.
std::vector<uint32_t> Read(ID3D11Texture2D* t) {
  D3D11_TEXTURE2D_DESC d;
  t->GetDesc(&d);
  std::vector<uint32_t> out(static_cast<size_t>(d.Width) * d.Height);
  int w = 0, h = 0;
  EXPECT_EQ(wingfx_ReadTexture(t, reinterpret_cast<uint8_t*>(out.data()), out.size() * 4, &w, &h), 0);
  return out;
}

class DeviceTest : public ::testing::Test {
 protected:
  // The device and the context each come back with a reference the fixture owns, and TearDown
  // gives both up.
  void SetUp() override { ASSERT_EQ(wingfx_CreateDevice(&device_, &context_), S_OK); }
  void TearDown() override {
    // Bindings hold references, so they are dropped before the context and the device are
    // released. The device's last Release must then return 0: a texture, view or state object that
    // a test forgot to release keeps the count above zero and fails that test here.
    context_->ClearState();
    context_->Release();
    EXPECT_EQ(device_->Release(), 0u);
  }

  // Makes a default-usage texture, optionally filled from tightly packed pixels, so `pixels` must
  // hold at least w * h values. Without pixels the initial data pointer passed on is null. The
  // caller owns the returned reference and has to release it before TearDown.
  ID3D11Texture2D* Texture(UINT w, UINT h, UINT bind, const std::vector<uint32_t>* pixels = nullptr) {
    D3D11_TEXTURE2D_DESC d = Desc(w, h, D3D11_USAGE_DEFAULT, bind, 0);
    D3D11_SUBRESOURCE_DATA data{pixels != nullptr ? pixels->data() : nullptr, w * 4, 0};
    ID3D11Texture2D* t = nullptr;
    EXPECT_EQ(device_->CreateTexture2D(&d, pixels != nullptr ? &data : nullptr, &t), S_OK);
    return t;
  }

  // Draws `src` over the viewport of `dst` with the quad roles.
  void DrawQuad(ID3D11Texture2D* src, ID3D11Texture2D* dst, D3D11_VIEWPORT vp, D3D11_FILTER filter,
                D3D11_TEXTURE_ADDRESS_MODE mode, bool blend) {
    // The simulated shaders are described by a small role record passed where bytecode would
    // normally go; the magic value marks it and the role selects the behaviour.
    const WINGFX_SHADER_ROLE_DESC vs_role{WINGFX_SHADER_MAGIC, WINGFX_VS_QUAD_FROM_VERTEX_ID};
    const WINGFX_SHADER_ROLE_DESC ps_role{WINGFX_SHADER_MAGIC, WINGFX_PS_SAMPLE};
    ID3D11VertexShader* vs = nullptr;
    ID3D11PixelShader* ps = nullptr;
    ID3D11ShaderResourceView* srv = nullptr;
    ID3D11RenderTargetView* rtv = nullptr;
    ID3D11SamplerState* sampler = nullptr;
    ID3D11BlendState* blend_state = nullptr;
    // A failing ASSERT in this helper returns from DrawQuad only. The calling test goes on and
    // then fails at its own comparison of the target.
    ASSERT_EQ(device_->CreateVertexShader(&vs_role, sizeof vs_role, nullptr, &vs), S_OK);
    ASSERT_EQ(device_->CreatePixelShader(&ps_role, sizeof ps_role, nullptr, &ps), S_OK);
    ASSERT_EQ(device_->CreateShaderResourceView(src, nullptr, &srv), S_OK);
    ASSERT_EQ(device_->CreateRenderTargetView(dst, nullptr, &rtv), S_OK);
    D3D11_SAMPLER_DESC sd{};
    sd.Filter = filter;
    sd.AddressU = sd.AddressV = sd.AddressW = mode;
    ASSERT_EQ(device_->CreateSamplerState(&sd, &sampler), S_OK);
    D3D11_BLEND_DESC bd{};
    // Source colour is taken as it is and the target is scaled by one minus source alpha, so
    // sources are expected to have colour already multiplied by alpha. With blend false the
    // factors are ignored and the source replaces the target.
    bd.RenderTarget[0].BlendEnable = blend;
    bd.RenderTarget[0].SrcBlend = D3D11_BLEND_ONE;
    bd.RenderTarget[0].DestBlend = D3D11_BLEND_INV_SRC_ALPHA;
    bd.RenderTarget[0].BlendOp = D3D11_BLEND_OP_ADD;
    ASSERT_EQ(device_->CreateBlendState(&bd, &blend_state), S_OK);
    context_->OMSetRenderTargets(1, &rtv, nullptr);
    context_->OMSetBlendState(blend_state, nullptr, 0xFFFFFFFFu);
    context_->VSSetShader(vs, nullptr, 0);
    context_->PSSetShader(ps, nullptr, 0);
    context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    context_->PSSetShaderResources(0, 1, &srv);
    context_->PSSetSamplers(0, 1, &sampler);
    context_->RSSetViewports(1, &vp);
    // No vertex buffer is bound: the vertex role derives the corners from vertex ids 0 to 3, and
    // the strip topology turns these four into two triangles sharing a diagonal.
    context_->Draw(4, 0);
    // Unbinding comes before the releases so that the context keeps no reference to these objects
    // or, through the views, to `src` and `dst`.
    context_->ClearState();
    for (IUnknown* o : std::initializer_list<IUnknown*>{vs, ps, srv, rtv, sampler, blend_state}) o->Release();
  }

  // Both are owned references, valid from SetUp to TearDown.
  ID3D11Device* device_ = nullptr;
  ID3D11DeviceContext* context_ = nullptr;
};

// Channel 0 is the lowest byte, which for this BGRA format is blue; channel 3 is alpha. For
// example, 0xFF102030 gives 0x30 for c = 0 and 0xFF for c = 3.
uint8_t Channel(uint32_t px, int c) { return static_cast<uint8_t>(px >> (8 * c)); }

// The sampler's answer computed independently: texel-space coordinate, nearest 1/256 fraction,
// integer weights summing to 65536, rounded.
uint32_t ExpectedBilinear(const std::vector<uint32_t>& src, int w, int h, double u, double v, bool wrap) {
  // Maps a texel index that may lie off the edge back into the row or column. With n = 5, index -1
  // becomes 4 when wrapping and 0 when clamping; the inner `% n + n` is needed because C++ gives a
  // negative remainder for a negative index.
  auto wrapi = [&](int i, int n) { return wrap ? ((i % n) + n) % n : std::min(std::max(i, 0), n - 1); };
  // Texel centres sit at half positions, so 0.5 is subtracted to make whole numbers fall on
  // centres. Going from 5 texels to 3 pixels, pixel 0 has u = 1/6, so tx is about 0.333, x0 is 0
  // and fx rounds from 85.33 to 85. Going from 3 to 7, pixel 0 gives tx of about -0.286, so x0 is
  // -1 and fx is 183.
  double tx = u * w - 0.5, ty = v * h - 0.5;
  int x0 = static_cast<int>(std::floor(tx)), y0 = static_cast<int>(std::floor(ty));
  int fx = static_cast<int>(std::lround((tx - x0) * 256)), fy = static_cast<int>(std::lround((ty - y0) * 256));
  // A fraction within half a step of the next texel rounds to 256. It is carried into the index,
  // so the weights stay within 0 to 255 and the same texel pair is picked as for an exact hit.
  if (fx == 256) ++x0, fx = 0;
  if (fy == 256) ++y0, fy = 0;
  uint32_t out = 0;
  for (int c = 0; c < 4; ++c) {
    int a = Channel(src[wrapi(y0, h) * w + wrapi(x0, w)], c), b = Channel(src[wrapi(y0, h) * w + wrapi(x0 + 1, w)], c);
    int d = Channel(src[wrapi(y0 + 1, h) * w + wrapi(x0, w)], c),
        e = Channel(src[wrapi(y0 + 1, h) * w + wrapi(x0 + 1, w)], c);
    // The four weights sum to 256 * 256, so the largest sum is 255 * 65536, which fits an int.
    // Adding 32768 before the shift rounds to nearest, and the result cannot exceed 255.
    int sum = (a * (256 - fx) + b * fx) * (256 - fy) + (d * (256 - fx) + e * fx) * fy;
    out |= static_cast<uint32_t>((sum + 32768) >> 16) << (8 * c);
  }
  return out;
}

// Source width and height, then target width and height, followed by the address mode used on all
// axes.
struct SampleCase {
  int sw, sh, dw, dh;
  D3D11_TEXTURE_ADDRESS_MODE mode;
};

class SamplingTest : public DeviceTest, public ::testing::WithParamInterface<SampleCase> {};

TEST_P(SamplingTest, BilinearMatchesEightBitWeights) {
  const SampleCase& c = GetParam();
  std::vector<uint32_t> src(static_cast<size_t>(c.sw) * c.sh);
  // Multiplying by a large odd constant scatters the colour bits, so neighbouring texels differ
  // strongly and picking a wrong one shows up. Alpha is forced to 255, which keeps that channel
  // constant through the filter.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint32_t>(i * 2654435761u) | 0xFF000000u;
  ID3D11Texture2D* s = Texture(c.sw, c.sh, D3D11_BIND_SHADER_RESOURCE, &src);
  ID3D11Texture2D* d = Texture(c.dw, c.dh, D3D11_BIND_RENDER_TARGET);
  DrawQuad(s, d, D3D11_VIEWPORT{0, 0, static_cast<float>(c.dw), static_cast<float>(c.dh), 0, 1},
           D3D11_FILTER_MIN_MAG_MIP_LINEAR, c.mode, false);
  std::vector<uint32_t> got = Read(d);
  for (int y = 0; y < c.dh; ++y) {
    for (int x = 0; x < c.dw; ++x) {
      // The sample position is the pixel's centre, mapped onto 0 to 1 across the viewport, which
      // here covers the entire target. The match must be exact; no tolerance is allowed for
      // rounding.
      uint32_t want = ExpectedBilinear(src, c.sw, c.sh, (x + 0.5) / c.dw, (y + 0.5) / c.dh,
                                       c.mode == D3D11_TEXTURE_ADDRESS_WRAP);
      ASSERT_EQ(got[y * c.dw + x], want) << "at " << x << "," << y;
    }
  }
  s->Release();
  d->Release();
}

// The sizes mix exact halving, odd sizes that give uneven fractions, and one enlargement. The
// enlargement from 3x3 to 7x5 is where the outermost samples reach past the first and last texels.
INSTANTIATE_TEST_SUITE_P(Sizes, SamplingTest,
                         ::testing::Values(SampleCase{8, 6, 4, 3, D3D11_TEXTURE_ADDRESS_CLAMP},
                                           SampleCase{8, 6, 4, 3, D3D11_TEXTURE_ADDRESS_WRAP},
                                           SampleCase{5, 7, 3, 2, D3D11_TEXTURE_ADDRESS_WRAP},
                                           SampleCase{5, 7, 3, 2, D3D11_TEXTURE_ADDRESS_CLAMP},
                                           SampleCase{3, 3, 7, 5, D3D11_TEXTURE_ADDRESS_CLAMP},
                                           SampleCase{33, 17, 16, 8, D3D11_TEXTURE_ADDRESS_WRAP}));

// At exactly half size each target centre lies on the corner shared by four texels: tx = 2x + 0.5,
// so both fractions are 128 and each texel weighs 16384 of 65536, a quarter. The expected value
// can therefore be computed with plain integers, independently of ExpectedBilinear. Alpha varies
// here as well, so all four channels are exercised.
TEST_F(DeviceTest, HalvingIsTheRoundedTwoByTwoMean) {
  const int w = 16, h = 10;
  std::vector<uint32_t> src(w * h);
  for (int i = 0; i < w * h; ++i) src[i] = static_cast<uint32_t>(i * 40503u + 7u);
  ID3D11Texture2D* s = Texture(w, h, D3D11_BIND_SHADER_RESOURCE, &src);
  ID3D11Texture2D* d = Texture(w / 2, h / 2, D3D11_BIND_RENDER_TARGET);
  DrawQuad(s, d, D3D11_VIEWPORT{0, 0, w / 2.0f, h / 2.0f, 0, 1}, D3D11_FILTER_MIN_MAG_MIP_LINEAR,
           D3D11_TEXTURE_ADDRESS_WRAP, false);
  std::vector<uint32_t> got = Read(d);
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      uint32_t want = 0;
      for (int c = 0; c < 4; ++c) {
        int sum = Channel(src[2 * y * w + 2 * x], c) + Channel(src[2 * y * w + 2 * x + 1], c) +
                  Channel(src[(2 * y + 1) * w + 2 * x], c) + Channel(src[(2 * y + 1) * w + 2 * x + 1], c);
        // Adding 2 before dividing by 4 rounds halves up: a sum of 10 gives 3, just as the 16-bit
        // weights with their added 32768 do.
        want |= static_cast<uint32_t>((sum + 2) / 4) << (8 * c);
      }
      EXPECT_EQ(got[y * (w / 2) + x], want);
    }
  }
  s->Release();
  d->Release();
}

// Quads from a vertex buffer through the pass-through role sample like generated ones; vertices
// past the buffer's end or texture coordinates off the screen axes drop the draw with a message.
TEST_F(DeviceTest, VertexBufferQuadsDrawLikeGeneratedOnes) {
  const int sw = 6, sh = 4, dw = 12, dh = 8;
  std::vector<uint32_t> src(sw * sh);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint32_t>(i * 2654435761u) | 0xFF000000u;
  ID3D11Texture2D* s = Texture(sw, sh, D3D11_BIND_SHADER_RESOURCE, &src);
  ID3D11Texture2D* generated = Texture(dw, dh, D3D11_BIND_RENDER_TARGET);
  ID3D11Texture2D* buffered = Texture(dw, dh, D3D11_BIND_RENDER_TARGET);
  const D3D11_VIEWPORT vp{0, 0, static_cast<float>(dw), static_cast<float>(dh), 0, 1};
  // The picture made from vertex ids serves as the reference for the one drawn from a buffer, so
  // the viewport, filter and address mode must be the same in both.
  DrawQuad(s, generated, vp, D3D11_FILTER_MIN_MAG_MIP_LINEAR, D3D11_TEXTURE_ADDRESS_CLAMP, false);

  const WINGFX_SHADER_ROLE_DESC vs_role{WINGFX_SHADER_MAGIC, WINGFX_VS_PASS_THROUGH};
  const WINGFX_SHADER_ROLE_DESC ps_role{WINGFX_SHADER_MAGIC, WINGFX_PS_SAMPLE};
  ID3D11VertexShader* vs = nullptr;
  ID3D11PixelShader* ps = nullptr;
  ID3D11InputLayout* layout = nullptr;
  ID3D11ShaderResourceView* srv = nullptr;
  ID3D11RenderTargetView* rtv = nullptr;
  ID3D11SamplerState* sampler = nullptr;
  ASSERT_EQ(device_->CreateVertexShader(&vs_role, sizeof vs_role, nullptr, &vs), S_OK);
  ASSERT_EQ(device_->CreatePixelShader(&ps_role, sizeof ps_role, nullptr, &ps), S_OK);
  // Each vertex is three position floats followed by two texture coordinates. The coordinates
  // start at byte 12, and a vertex takes 20 bytes, the stride used below.
  const D3D11_INPUT_ELEMENT_DESC elements[] = {
      {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
      {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0},
  };
  ASSERT_EQ(device_->CreateInputLayout(elements, 2, &vs_role, sizeof vs_role, &layout), S_OK);
  ASSERT_EQ(device_->CreateShaderResourceView(s, nullptr, &srv), S_OK);
  ASSERT_EQ(device_->CreateRenderTargetView(buffered, nullptr, &rtv), S_OK);
  D3D11_SAMPLER_DESC sd{};
  sd.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
  sd.AddressU = sd.AddressV = sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
  ASSERT_EQ(device_->CreateSamplerState(&sd, &sampler), S_OK);
  // Makes a buffer of exactly the given floats and draws `count` vertices from offset 0. All state
  // is bound again on each call because the ClearState at the end wipes it, including the
  // reference to the buffer released just after.
  auto draw = [&](const std::vector<float>& vertices, UINT count) {
    D3D11_BUFFER_DESC bd{};
    bd.ByteWidth = static_cast<UINT>(vertices.size() * sizeof(float));
    bd.Usage = D3D11_USAGE_DEFAULT;
    bd.BindFlags = D3D11_BIND_VERTEX_BUFFER;
    // The row pitches are 0 because they have no meaning for a buffer; its length comes from
    // ByteWidth.
    D3D11_SUBRESOURCE_DATA data{vertices.data(), 0, 0};
    ID3D11Buffer* buffer = nullptr;
    ASSERT_EQ(device_->CreateBuffer(&bd, &data, &buffer), S_OK);
    const UINT stride = 20, offset = 0;
    context_->OMSetRenderTargets(1, &rtv, nullptr);
    context_->VSSetShader(vs, nullptr, 0);
    context_->PSSetShader(ps, nullptr, 0);
    context_->IASetInputLayout(layout);
    context_->IASetVertexBuffers(0, 1, &buffer, &stride, &offset);
    context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    context_->PSSetShaderResources(0, 1, &srv);
    context_->PSSetSamplers(0, 1, &sampler);
    context_->RSSetViewports(1, &vp);
    context_->Draw(count, 0);
    context_->ClearState();
    buffer->Release();
  };
  // Six vertices of x, y, z, u, v form two triangles that share the diagonal from top left to
  // bottom right. Screen y points up while v points down, so the bottom-left corner (-1, -1)
  // carries (0, 1) and the top-right corner (1, 1) carries (1, 0).
  const std::vector<float> quad = {-1, -1, 0, 0, 1, -1, 1, 0, 0, 0, 1, -1, 0, 1, 1,
                                   1,  -1, 0, 1, 1, -1, 1, 0, 0, 0, 1, 1,  0, 1, 0};
  draw(quad, 6);
  EXPECT_EQ(Read(buffered), Read(generated));
  // Kept so that the two refused draws can be shown to have left the target untouched.
  const std::vector<uint32_t> before = Read(buffered);
  int messages = wingfx_debug_message_count(device_);
  // Seven vertices need 140 bytes but the buffer has 120.
  draw(quad, 7);  // one vertex more than the buffer holds
  EXPECT_EQ(wingfx_debug_message_count(device_), messages + 1);
  std::vector<float> turned = quad;  // u follows y and v follows x: a quarter turn
  // Floats 3 and 4 of each group of five are u and v. The bottom-left corner, for example, changes
  // from (0, 1) to (1, 0).
  for (size_t v = 0; v < 6; ++v) std::swap(turned[v * 5 + 3], turned[v * 5 + 4]);
  draw(turned, 6);
  EXPECT_EQ(wingfx_debug_message_count(device_), messages + 2);
  EXPECT_EQ(Read(buffered), before);
  for (IUnknown* o : std::initializer_list<IUnknown*>{vs, ps, layout, srv, rtv, sampler, s, generated, buffered}) {
    o->Release();
  }
}

// The viewport in target pixels; the fractional values place its edges on or between pixel
// centres.
struct FillCase {
  float x, y, w, h;
};

class FillRuleTest : public DeviceTest, public ::testing::WithParamInterface<FillCase> {};

// A half-transparent quad blended over white: a pixel drawn twice (by both triangles) would be
// darker, one left out would stay white. Pixels whose centres lie on a left or top edge are
// drawn, on a right or bottom edge not.
TEST_P(FillRuleTest, EveryCoveredPixelIsDrawnExactlyOnce) {
  const FillCase& c = GetParam();
  const int size = 12;
  // A 2x2 source of one colour, so the result cannot depend on which texel a pixel samples.
  std::vector<uint32_t> src(4, 0x80000000u);  // black at alpha 128, premultiplied
  std::vector<uint32_t> white(size * size, 0xFFFFFFFFu);
  ID3D11Texture2D* s = Texture(2, 2, D3D11_BIND_SHADER_RESOURCE, &src);
  ID3D11Texture2D* d = Texture(size, size, D3D11_BIND_RENDER_TARGET, &white);
  DrawQuad(s, d, D3D11_VIEWPORT{c.x, c.y, c.w, c.h, 0, 1}, D3D11_FILTER_MIN_MAG_MIP_POINT,
           D3D11_TEXTURE_ADDRESS_CLAMP, true);
  std::vector<uint32_t> got = Read(d);
  // Black adds nothing and white is scaled by (255 - 128) / 255. The integer form is (32385 + 127)
  // / 255 = 127. A second pass over the same pixel would bring it down to 63, well apart from both
  // 127 and the untouched 255.
  const uint8_t once = static_cast<uint8_t>((255 * 127 + 127) / 255);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Both ranges include their start and exclude their end. For the viewport at x = 1.5 with
      // width 6, pixel 1 has its centre at 1.5 and is drawn, while pixel 7 has its centre at 7.5
      // and is not, which leaves six columns.
      bool inside = x + 0.5 >= c.x && x + 0.5 < c.x + c.w && y + 0.5 >= c.y && y + 0.5 < c.y + c.h;
      uint8_t want = inside ? once : 255;
      ASSERT_EQ(Channel(got[y * size + x], 0), want) << "at " << x << "," << y;
    }
  }
  s->Release();
  d->Release();
}

// The last viewport is half a pixel wide and high, yet its top-left corner is exactly the centre
// of pixel (2, 0), so that single pixel must be drawn.
INSTANTIATE_TEST_SUITE_P(Viewports, FillRuleTest,
                         ::testing::Values(FillCase{0, 0, 12, 12}, FillCase{1.5f, 2.5f, 6, 4},
                                           FillCase{0.25f, 0.75f, 5.5f, 3.25f}, FillCase{3, 3, 1, 7},
                                           FillCase{2.5f, 0.5f, 0.5f, 0.5f}));

// A texture description to be refused, with the height fixed at 4 by the test. The name becomes
// part of the test's name, so it must be unique in the list and use only letters, digits and
// underscores.
struct RefusalCase {
  const char* name;
  D3D11_USAGE usage;
  UINT bind;
  UINT cpu;
  UINT format;
  UINT width;
};

class CreationRefusalTest : public DeviceTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CreationRefusalTest, IsRefusedWithAMessage) {
  const RefusalCase& c = GetParam();
  D3D11_TEXTURE2D_DESC d = Desc(c.width, 4, c.usage, c.bind, c.cpu);
  d.Format = c.format;
  // The pointer starts with a non-null dummy value so the test can tell that a refused creation
  // writes null to it. It must not be released or dereferenced.
  ID3D11Texture2D* t = reinterpret_cast<ID3D11Texture2D*>(1);
  EXPECT_EQ(device_->CreateTexture2D(&d, nullptr, &t), E_INVALIDARG);
  EXPECT_EQ(t, nullptr);
  // The device is new for each case, so an absolute count of 1 means that this refusal was
  // reported once and that nothing else was.
  EXPECT_EQ(wingfx_debug_message_count(device_), 1);
}

// Each row departs from a valid description in one respect. The format case uses one that the
// vertex layout above accepts for its elements but that is refused for a texture. The widest
// texture Direct3D 11 allows is 16384, so 16385 is the first width over the limit.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, CreationRefusalTest,
    ::testing::Values(RefusalCase{"staging_with_binds", D3D11_USAGE_STAGING, D3D11_BIND_SHADER_RESOURCE,
                                  D3D11_CPU_ACCESS_READ, DXGI_FORMAT_B8G8R8A8_UNORM, 4},
                      RefusalCase{"staging_without_cpu", D3D11_USAGE_STAGING, 0, 0, DXGI_FORMAT_B8G8R8A8_UNORM, 4},
                      RefusalCase{"default_with_cpu", D3D11_USAGE_DEFAULT, 0, D3D11_CPU_ACCESS_READ,
                                  DXGI_FORMAT_B8G8R8A8_UNORM, 4},
                      RefusalCase{"other_format", D3D11_USAGE_DEFAULT, 0, 0, DXGI_FORMAT_R32G32_FLOAT, 4},
                      RefusalCase{"zero_width", D3D11_USAGE_DEFAULT, 0, 0, DXGI_FORMAT_B8G8R8A8_UNORM, 0},
                      RefusalCase{"too_wide", D3D11_USAGE_DEFAULT, 0, 0, DXGI_FORMAT_B8G8R8A8_UNORM, 16385}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceTest, ViewsNeedTheirBindAndMapsNeedStaging) {
  // A texture with no bind flags can be neither sampled nor drawn to, and its default usage also
  // rules out mapping.
  ID3D11Texture2D* plain = Texture(4, 4, 0);
  ID3D11ShaderResourceView* srv = nullptr;
  ID3D11RenderTargetView* rtv = nullptr;
  EXPECT_EQ(device_->CreateShaderResourceView(plain, nullptr, &srv), E_INVALIDARG);
  EXPECT_EQ(device_->CreateRenderTargetView(plain, nullptr, &rtv), E_INVALIDARG);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  EXPECT_EQ(context_->Map(plain, 0, D3D11_MAP_READ, 0, &mapped), E_INVALIDARG);
  D3D11_TEXTURE2D_DESC d = Desc(4, 4, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_WRITE);
  ID3D11Texture2D* staging = nullptr;
  ASSERT_EQ(device_->CreateTexture2D(&d, nullptr, &staging), S_OK);
  // The access asked for must match the one the texture was created with: this one grants writing
  // only, so a read map is refused even though the usage is right.
  EXPECT_EQ(context_->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), E_INVALIDARG);
  ASSERT_EQ(context_->Map(staging, 0, D3D11_MAP_WRITE, 0, &mapped), S_OK);
  // A row here has only 16 bytes of pixels, but rows are laid out at multiples of 256. Code that
  // fills or reads mapped memory has to step by RowPitch and not by width * 4.
  EXPECT_EQ(mapped.RowPitch % 256, 0u);
  EXPECT_EQ(context_->Map(staging, 0, D3D11_MAP_WRITE, 0, &mapped), E_INVALIDARG);  // already mapped
  context_->Unmap(staging, 0);
  // Counts the five refusals above: two views, the map of the plain texture, the read map and the
  // second write map. The successful map and the Unmap add nothing.
  EXPECT_EQ(wingfx_debug_message_count(device_), 5);
  plain->Release();
  staging->Release();
}

// The box is given as left, top, front, right, bottom, back, with the last three exclusive.
// `copied` tells whether the copy should take place in full or be dropped in full with a message.
struct BoxCase {
  const char* name;
  D3D11_BOX box;
  UINT dst_x, dst_y;
  bool copied;
};

class CopyBoxTest : public DeviceTest, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(CopyBoxTest, OutsideBoxesAreDroppedUnread) {
  const BoxCase& c = GetParam();
  std::vector<uint32_t> src(8 * 6);
  // Values start at 1, so a source texel that was copied by mistake cannot be confused with the
  // zero-filled target.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint32_t>(i + 1);
  std::vector<uint32_t> zero(4 * 4, 0);
  ID3D11Texture2D* s = Texture(8, 6, 0, &src);
  ID3D11Texture2D* d = Texture(4, 4, 0, &zero);
  context_->CopySubresourceRegion(d, 0, c.dst_x, c.dst_y, 0, s, 0, &c.box);
  std::vector<uint32_t> got = Read(d);
  std::vector<uint32_t> want(16, 0);
  if (c.copied) {
    // Moves the box's corner to the destination point. In the first case source texel (2, 1),
    // whose value is 1 * 8 + 2 + 1 = 11, lands at (1, 0), which is index 1.
    for (UINT y = c.box.top; y < c.box.bottom; ++y)
      for (UINT x = c.box.left; x < c.box.right; ++x) want[(c.dst_y + y - c.box.top) * 4 + c.dst_x + x - c.box.left] = src[y * 8 + x];
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(wingfx_debug_message_count(device_), c.copied ? 0 : 1);
  s->Release();
  d->Release();
}

// The refused boxes each break one limit: right edge 9 of 8, bottom edge 7 of 6, a 3x3 block at
// (2, 2) ending at 5 in a 4x4 target, and a depth slice that a 2D texture lacks. None of them may
// be clipped to a partial copy.
INSTANTIATE_TEST_SUITE_P(Boxes, CopyBoxTest,
                         ::testing::Values(BoxCase{"inside", {2, 1, 0, 5, 4, 1}, 1, 0, true},
                                           BoxCase{"right_of_source", {6, 0, 0, 9, 2, 1}, 0, 0, false},
                                           BoxCase{"below_source", {0, 4, 0, 2, 7, 1}, 0, 0, false},
                                           BoxCase{"past_destination", {0, 0, 0, 3, 3, 1}, 2, 2, false},
                                           BoxCase{"second_slice", {0, 0, 1, 2, 2, 2}, 0, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceTest, HooksFailCreationsAndRemoveTheDevice) {
  // The armed result is returned unchanged, so callers can be driven through different failure
  // paths, including codes that a creation would not normally give.
  const HRESULT results[] = {DXGI_ERROR_DEVICE_REMOVED, DXGI_ERROR_ACCESS_LOST, DXGI_ERROR_WAIT_TIMEOUT, E_FAIL};
  D3D11_TEXTURE2D_DESC d = Desc(4, 4, D3D11_USAGE_DEFAULT, 0, 0);
  for (HRESULT r : results) {
    ID3D11Texture2D* t = nullptr;
    wingfx_fail_next_creation(device_, r);
    EXPECT_EQ(device_->CreateTexture2D(&d, nullptr, &t), r);
    ASSERT_EQ(device_->CreateTexture2D(&d, nullptr, &t), S_OK);  // only the next one fails
    t->Release();
  }
  D3D11_TEXTURE2D_DESC sd = Desc(4, 4, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
  ID3D11Texture2D* staging = nullptr;
  // Made before the removal, because creations fail afterwards and the Map check below needs an
  // existing texture.
  ASSERT_EQ(device_->CreateTexture2D(&sd, nullptr, &staging), S_OK);
  wingfx_remove_device(device_);
  ID3D11Texture2D* t = nullptr;
  EXPECT_EQ(device_->CreateTexture2D(&d, nullptr, &t), DXGI_ERROR_DEVICE_REMOVED);
  EXPECT_EQ(device_->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_REMOVED);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  EXPECT_EQ(context_->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), DXGI_ERROR_DEVICE_REMOVED);
  // Objects of a removed device still have to be released; TearDown expects the device's count to
  // reach zero here too.
  staging->Release();
}

// Carries the context to the hook through its untyped argument and counts how often the hook ran.
// The counter is atomic so that it could be raised from any thread.
struct HookArgs {
  ID3D11DeviceContext* context;
  std::atomic<int> runs{0};
};

TEST_F(DeviceTest, OverlappingContextCallsAreCounted) {
  HookArgs args{context_};
  // Inside the next call, another thread makes a call of its own.
  wingfx_hook_next_context_call(
      device_,
      [](void* p) {
        auto* a = static_cast<HookArgs*>(p);
        ++a->runs;
        // The thread is started and joined while the outer call is still in progress, so the
        // overlap is certain and does not depend on timing. A context call that waited for the
        // outer one to finish would deadlock at the join.
        std::thread other([a] { a->context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST); });
        other.join();
      },
      &args);
  EXPECT_EQ(wingfx_concurrent_context_calls(device_), 0);
  context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
  // The second call runs with no hook: the hook serves one call only, so both the run count and
  // the overlap count stay at 1.
  context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
  EXPECT_EQ(args.runs.load(), 1);
  EXPECT_EQ(wingfx_concurrent_context_calls(device_), 1);
}

// ---- desktop ---------------------------------------------------------------------------------

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::settings::ClearOverrides();
    wingfx_reset_desktop();
  }
  void TearDown() override {
    platform::settings::ClearOverrides();
    wingfx_reset_desktop();
  }
};

TEST_F(DesktopTest, HandlesLiveAboveFourGigabytes) {
  HWND w = wingfx_create_window("A", RECT{0, 0, 10, 10}, RECT{0, 0, 10, 10}, 0);
  ASSERT_NE(w, nullptr);
  EXPECT_GT(reinterpret_cast<uintptr_t>(w), uintptr_t{0xFFFFFFFFu});
  // Keeps only the low 32 bits, as code does that stores a handle in a 32-bit integer. The calls
  // must reject the result, which makes such a loss visible.
  HWND truncated = reinterpret_cast<HWND>(reinterpret_cast<uintptr_t>(w) & 0xFFFFFFFFu);
  RECT r;
  EXPECT_TRUE(GetWindowRect(w, &r));
  EXPECT_FALSE(GetWindowRect(truncated, &r));
  EXPECT_FALSE(IsWindow(truncated));
}

TEST_F(DesktopTest, ProcessesUnawareOfMonitorsSeeLogicalPixels) {
  // 144 dpi against the base of 96 is a scale of 1.5, so physical 150 corresponds to logical 100
  // and physical 600 to logical 400.
  ASSERT_NE(wingfx_add_monitor(RECT{0, 0, 1920, 1080}, 144), nullptr);
  HWND w = wingfx_create_window("A", RECT{150, 300, 450, 600}, RECT{180, 330, 420, 570}, 0);
  RECT r;
  ASSERT_TRUE(GetWindowRect(w, &r));
  EXPECT_EQ(r.left, 150);  // per-monitor aware by default: physical
  // Turning this off has two effects checked below: window rectangles come back in logical pixels,
  // and the per-monitor function can no longer be looked up in user32. The older
  // LogicalToPhysicalPoint is still found and converts back.
  platform::settings::Set("os.user32.LogicalToPhysicalPointForPerMonitorDPI", false);
  ASSERT_TRUE(GetWindowRect(w, &r));
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.bottom, 400);
  auto convert = reinterpret_cast<BOOL (*)(HWND, POINT*)>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "LogicalToPhysicalPoint"));
  ASSERT_NE(convert, nullptr);
  POINT p{100, 400};
  ASSERT_TRUE(convert(w, &p));
  EXPECT_EQ(p.x, 150);
  EXPECT_EQ(p.y, 600);
  EXPECT_EQ(GetProcAddress(GetModuleHandleW(L"user32.dll"), "LogicalToPhysicalPointForPerMonitorDPI"), nullptr);
}

TEST_F(DesktopTest, RegionsAndPrintingFailOnDemand) {
  HRGN rgn = CreateRectRgn(1, 2, 11, 22);
  // The first call, with no buffer, returns the size needed; the second fills the buffer and
  // returns that size again. A plain rectangle needs the header and one RECT.
  DWORD need = GetRegionData(rgn, 0, nullptr);
  ASSERT_EQ(need, sizeof(RGNDATAHEADER) + sizeof(RECT));
  std::vector<char> buffer(need);
  auto* data = reinterpret_cast<RGNDATA*>(buffer.data());
  ASSERT_EQ(GetRegionData(rgn, need, data), need);
  EXPECT_EQ(data->rdh.rcBound.right, 11);
  EXPECT_TRUE(DeleteObject(reinterpret_cast<HGDIOBJ>(rgn)));
  EXPECT_EQ(GetRegionData(rgn, 0, nullptr), 0u);  // a deleted region is no region

  HWND w = wingfx_create_window("A", RECT{0, 0, 4, 2}, RECT{0, 0, 4, 2}, 0);
  const uint32_t px[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(wingfx_present(w, reinterpret_cast<const uint8_t*>(px), 4, 2, 16), 0);
  HDC dc = CreateCompatibleDC(nullptr);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = 6;
  // A negative height makes the bitmap's rows run from top to bottom, the same order as the
  // presented pixels. The width of 6 is deliberately more than the window's 4, so each row ends in
  // two pixels that printing must leave at zero.
  info.bmiHeader.biHeight = -2;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(bmp, nullptr);
  // The previously selected object is kept and put back before the deletion below, because a
  // bitmap should not be deleted while it is selected into a device context.
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(bmp));
  // Arms one failure, so the first PrintWindow fails and the next one, with the same arguments,
  // succeeds.
  wingfx_fail_print_window(1);
  EXPECT_FALSE(PrintWindow(w, dc, PW_RENDERFULLCONTENT));
  EXPECT_TRUE(PrintWindow(w, dc, PW_RENDERFULLCONTENT));
  const auto* got = static_cast<const uint32_t*>(bits);
  const uint32_t want[12] = {1, 2, 3, 4, 0, 0, 5, 6, 7, 8, 0, 0};
  EXPECT_EQ(std::memcmp(got, want, sizeof want), 0);
  SelectObject(dc, old);
  EXPECT_TRUE(DeleteObject(reinterpret_cast<HGDIOBJ>(bmp)));
  EXPECT_TRUE(DeleteDC(dc));
}

// Asks for the size first, then copies the rectangles out from behind the header. The count comes
// from nCount, and memcpy is used because Buffer is declared as plain chars.
std::vector<RECT> Rects(HRGN rgn) {
  std::vector<char> buffer(GetRegionData(rgn, 0, nullptr));
  auto* data = reinterpret_cast<RGNDATA*>(buffer.data());
  EXPECT_EQ(GetRegionData(rgn, static_cast<DWORD>(buffer.size()), data), buffer.size());
  std::vector<RECT> out(data->rdh.nCount);
  std::memcpy(out.data(), data->Buffer, out.size() * sizeof(RECT));
  return out;
}

// Two overlapping rectangles unite into bands of disjoint rectangles that cover each pixel once.
TEST_F(DesktopTest, RegionsUniteIntoDisjointBands) {
  HRGN a = CreateRectRgn(0, 0, 10, 6);
  HRGN b = CreateRectRgn(4, 3, 14, 9);
  // CombineRgn writes into an existing region, so the target is first created empty; its previous
  // content is replaced.
  HRGN both = CreateRectRgn(0, 0, 0, 0);
  RECT box{};
  EXPECT_EQ(GetRgnBox(both, &box), NULLREGION);
  EXPECT_EQ(CombineRgn(both, a, b, RGN_OR), COMPLEXREGION);
  EXPECT_EQ(GetRgnBox(both, &box), COMPLEXREGION);
  EXPECT_EQ(box.left, 0);
  EXPECT_EQ(box.bottom, 9);
  const std::vector<RECT> rects = Rects(both);
  // The bands are y 0 to 3 with x 0 to 10, y 3 to 6 with x 0 to 14, and y 6 to 9 with x 4 to 14.
  ASSERT_EQ(rects.size(), 3u);  // the top band, the shared band, the bottom band
  // The scan runs past the union on all sides, so a rectangle that is too large is caught as well
  // as a gap. Summing the hits also exposes an overlap, which would give 2.
  for (int y = -1; y < 11; ++y) {
    for (int x = -1; x < 16; ++x) {
      int covered = 0;
      for (const RECT& r : rects) covered += x >= r.left && x < r.right && y >= r.top && y < r.bottom;
      const bool want = (x < 10 && y < 6 && x >= 0 && y >= 0) || (x >= 4 && x < 14 && y >= 3 && y < 9);
      ASSERT_EQ(covered, want ? 1 : 0) << x << "," << y;
    }
  }
  HRGN copy = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(CombineRgn(copy, both, nullptr, RGN_COPY), COMPLEXREGION);
  EXPECT_EQ(Rects(copy).size(), 3u);
  EXPECT_EQ(CombineRgn(copy, a, b, 1 /* RGN_AND: not offered */), RGN_ERROR);
  RECT common{};
  // The second rectangle starts at x = 12, right of the first one's end at 10. IntersectRect then
  // returns false and leaves an empty rectangle.
  const RECT ra{0, 0, 10, 6}, rb{12, 0, 14, 6};
  EXPECT_FALSE(IntersectRect(&common, &ra, &rb));
  EXPECT_EQ(common.right, 0);
  for (HRGN r : {a, b, both, copy}) EXPECT_TRUE(DeleteRgn(r));
}

// Enumeration lists topmost windows first, each band from the top; the foreground is the last one
// made so; class names come back cut to the buffer.
TEST_F(DesktopTest, WindowsEnumerateInStackingOrder) {
  HWND low = wingfx_create_window("Low", RECT{0, 0, 4, 4}, RECT{0, 0, 4, 4}, 0);
  // The last argument of 1 makes this window topmost, which puts it ahead of the others regardless
  // of when they were created.
  HWND pinned = wingfx_create_window("Pinned", RECT{0, 0, 4, 4}, RECT{0, 0, 4, 4}, 1);
  HWND high = wingfx_create_window("High", RECT{0, 0, 4, 4}, RECT{0, 0, 4, 4}, 0);
  EXPECT_EQ(GetForegroundWindow(), nullptr);
  ASSERT_EQ(wingfx_set_foreground(low), 0);
  EXPECT_EQ(GetForegroundWindow(), low);
  std::vector<HWND> order;
  ASSERT_TRUE(EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(w);
        return 1;
      },
      reinterpret_cast<LPARAM>(&order)));
  // Pinned leads as the topmost window. Low, made foreground just before, comes next, and High
  // follows.
  EXPECT_EQ(order, (std::vector<HWND>{pinned, low, high}));
  // Room for three characters and the terminator. The returned length leaves out the terminator,
  // so "Pinned" is cut to "Pin" with a result of 3.
  wchar_t name[4];
  EXPECT_EQ(GetClassNameW(pinned, name, 4), 3);
  EXPECT_EQ(lstrcmpW(name, L"Pin"), 0);
  ASSERT_EQ(wingfx_close_window(low), 0);
  // Closing the foreground window leaves none in its place; the foreground does not pass to
  // another window.
  EXPECT_EQ(GetForegroundWindow(), nullptr);
}

TEST_F(DesktopTest, OsFactsComeFromTheSettings) {
  OSVERSIONINFOEXW info{};
  // The size field tells the function which version of the structure it was given, so it has to be
  // set before the call.
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(info.dwMajorVersion, 10u);
  EXPECT_EQ(info.wProductType, VER_NT_WORKSTATION);
  platform::settings::Set("os.version.fail", true);
  EXPECT_FALSE(GetVersionExW(&info));

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  wchar_t text[8];
  // Registry sizes are in bytes, and the call overwrites `size`. After ERROR_MORE_DATA it holds
  // what the text needs: four digits and a terminator, five wide characters.
  DWORD size = 4;  // too small for "2009"
  DWORD type = 0;
  EXPECT_EQ(RegQueryValueExW(key, L"ReleaseId", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 5 * sizeof(wchar_t));
  // The key is already open at this point, so the query has to consult the settings when it is
  // called and not when the key was opened.
  platform::settings::Set("os.release.major", "absent");
  DWORD major = 0;
  // Set again, because the previous query left the length of the text in it.
  size = sizeof major;
  EXPECT_EQ(RegQueryValueExW(key, L"CurrentMajorVersionNumber", nullptr, &type, reinterpret_cast<BYTE*>(&major), &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

// ---- capture runtime -------------------------------------------------------------------------

namespace wgc = wingfx::capture;

// Adds a device, the capture runtime's wrapper around it and an 8x4 window to the reset desktop.
// The wrapper is released before the device, whose count must then reach zero, so frames,
// surfaces, pools and sessions left over from a test make TearDown fail. The window is not closed
// one by one; resetting the desktop removes it.
class RuntimeTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    ASSERT_EQ(wingfx_CreateDevice(&device_, nullptr), S_OK);
    ASSERT_EQ(wgc::CreateDirect3D11DeviceFromDXGIDevice(device_, &runtime_), S_OK);
    window_ = wingfx_create_window("A", RECT{0, 0, 8, 4}, RECT{0, 0, 8, 4}, 0);
  }
  void TearDown() override {
    runtime_->Release();
    EXPECT_EQ(device_->Release(), 0u);
    DesktopTest::TearDown();
  }
  ID3D11Device* device_ = nullptr;
  wgc::IDirect3DDevice* runtime_ = nullptr;
  HWND window_ = nullptr;
};

TEST_F(RuntimeTest, HeldFramesHoldTheirBuffersAndRevokedHandlersStayQuiet) {
  wgc::GraphicsCaptureItem* item = nullptr;
  ASSERT_EQ(wgc::CreateForWindow(window_, &item), S_OK);
  wgc::Direct3D11CaptureFramePool* pool = nullptr;
  ASSERT_EQ(wgc::Direct3D11CaptureFramePool::CreateFreeThreaded(runtime_, DXGI_FORMAT_B8G8R8A8_UNORM, 2,
                                                                 item->Size(), &pool),
            S_OK);
  wgc::GraphicsCaptureSession* session = nullptr;
  ASSERT_EQ(pool->CreateCaptureSession(item, &session), S_OK);
  // Atomic because a free-threaded pool may raise the handler on a thread other than the test's.
  std::atomic<int> calls{0};
  int64_t token = pool->FrameArrived([&](wgc::Direct3D11CaptureFramePool*) { ++calls; });
  ASSERT_EQ(session->StartCapture(), S_OK);  // the first frame
  std::vector<uint32_t> px(32, 0xFF102030u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(wingfx_present(window_, reinterpret_cast<uint8_t*>(px.data()), 8, 4, 32), 0);
  // Waits, for at most ten seconds, until the work set off by the presents is done; only then is
  // the count compared.
  ASSERT_EQ(wingfx_flush(kFlushMs), 0);
  EXPECT_EQ(calls.load(), 2);  // two buffers: the other two frames found none free
  wgc::Direct3D11CaptureFrame* a = nullptr;
  wgc::Direct3D11CaptureFrame* b = nullptr;
  wgc::Direct3D11CaptureFrame* none = nullptr;
  ASSERT_EQ(pool->TryGetNextFrame(&a), S_OK);
  ASSERT_EQ(pool->TryGetNextFrame(&b), S_OK);
  // An empty pool is not an error: the call succeeds and hands back null. Callers have to test the
  // pointer as well as the result.
  ASSERT_EQ(pool->TryGetNextFrame(&none), S_OK);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(none, nullptr);
  ID3D11Texture2D* surface = nullptr;
  ASSERT_EQ(b->Surface(&surface), S_OK);
  // The first frame dates from StartCapture, before anything was presented, so the second one is
  // the first to show `px`.
  EXPECT_EQ(Read(surface), px);
  surface->Release();
  a->Release();  // one buffer free again
  // The handler is removed before the next present. The new frame still reaches the pool through
  // the buffer that `a` gave back, but the call count must stay at 2.
  pool->RemoveFrameArrived(token);
  ASSERT_EQ(wingfx_present(window_, reinterpret_cast<uint8_t*>(px.data()), 8, 4, 32), 0);
  ASSERT_EQ(wingfx_flush(kFlushMs), 0);
  EXPECT_EQ(calls.load(), 2);
  wgc::Direct3D11CaptureFrame* c = nullptr;
  ASSERT_EQ(pool->TryGetNextFrame(&c), S_OK);
  EXPECT_NE(c, nullptr);
  c->Release();
  b->Release();
  session->Close();
  pool->Close();
  session->Release();
  pool->Release();
  item->Release();
}

// Content whose rows have the device's alignment (64 pixels) is shown without a copy: a held
// frame keeps showing what was presented when it was made, and its surface cannot be written.
TEST_F(RuntimeTest, SharedSurfacesKeepTheirPictureAndRefuseCopies) {
  // 64 pixels of 4 bytes make a row of exactly 256 bytes, so the presented rows already have the
  // pitch the device uses.
  const int w = 64, h = 2;
  HWND wide = wingfx_create_window("W", RECT{0, 0, w, h}, RECT{0, 0, w, h}, 0);
  wgc::GraphicsCaptureItem* item = nullptr;
  ASSERT_EQ(wgc::CreateForWindow(wide, &item), S_OK);
  wgc::Direct3D11CaptureFramePool* pool = nullptr;
  // Three buffers: one stays with the held frame while the others take the later frames in turn.
  ASSERT_EQ(wgc::Direct3D11CaptureFramePool::CreateFreeThreaded(runtime_, DXGI_FORMAT_B8G8R8A8_UNORM, 3,
                                                                 item->Size(), &pool),
            S_OK);
  wgc::GraphicsCaptureSession* session = nullptr;
  ASSERT_EQ(pool->CreateCaptureSession(item, &session), S_OK);
  ASSERT_EQ(session->IsCursorCaptureEnabled(false), S_OK);
  ASSERT_EQ(session->StartCapture(), S_OK);
  std::vector<uint32_t> first(w * h), later(w * h, 0xFF00FF00u);
  // Every pixel gets its own value, so any overwriting of the held picture by the uniform `later`
  // would show.
  for (int i = 0; i < w * h; ++i) first[i] = 0xFF000000u | static_cast<uint32_t>(i * 977);
  ASSERT_EQ(wingfx_present(wide, reinterpret_cast<uint8_t*>(first.data()), w, h, w * 4), 0);
  ASSERT_EQ(wingfx_flush(kFlushMs), 0);
  wgc::Direct3D11CaptureFrame* blank = nullptr;
  wgc::Direct3D11CaptureFrame* held = nullptr;
  // The first frame comes from StartCapture, before the present, and is released at once to free
  // its buffer. The second one shows `first` and is kept until the end.
  ASSERT_EQ(pool->TryGetNextFrame(&blank), S_OK);
  ASSERT_EQ(pool->TryGetNextFrame(&held), S_OK);
  ASSERT_NE(blank, nullptr);
  ASSERT_NE(held, nullptr);
  blank->Release();
  // Four rounds are more than the two buffers left over, so buffers have to be used again while
  // `held` is still out. Each round releases its frame, or the pool would run dry.
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(wingfx_present(wide, reinterpret_cast<uint8_t*>(later.data()), w, h, w * 4), 0);
    ASSERT_EQ(wingfx_flush(kFlushMs), 0);
    wgc::Direct3D11CaptureFrame* next = nullptr;
    ASSERT_EQ(pool->TryGetNextFrame(&next), S_OK);
    ASSERT_NE(next, nullptr);
    ID3D11Texture2D* shown = nullptr;
    ASSERT_EQ(next->Surface(&shown), S_OK);
    EXPECT_EQ(Read(shown), later);
    shown->Release();
    next->Release();
  }
  ID3D11Texture2D* surface = nullptr;
  ASSERT_EQ(held->Surface(&surface), S_OK);
  EXPECT_EQ(Read(surface), first);
  ID3D11DeviceContext* context = nullptr;
  // This returns a new reference, released below, as SetUp asked for no context.
  device_->GetImmediateContext(&context);
  // Size and format equal the surface's, so the refusal comes from the surface being closed to
  // writing and not from a mismatch.
  D3D11_TEXTURE2D_DESC d = Desc(w, h, D3D11_USAGE_DEFAULT, 0, 0);
  ID3D11Texture2D* other = nullptr;
  D3D11_SUBRESOURCE_DATA data{later.data(), w * 4, 0};
  ASSERT_EQ(device_->CreateTexture2D(&d, &data, &other), S_OK);
  const int messages = wingfx_debug_message_count(device_);
  context->CopyResource(surface, other);
  EXPECT_EQ(wingfx_debug_message_count(device_), messages + 1);
  EXPECT_EQ(Read(surface), first);
  other->Release();
  context->Release();
  surface->Release();
  held->Release();
  session->Close();
  pool->Close();
  session->Release();
  pool->Release();
  item->Release();
}

TEST_F(RuntimeTest, MonitorsComposeWindowsInZOrderWithTheCursor) {
  // The monitor starts at x = -4, so desktop coordinates have to be shifted by 4 to give picture
  // columns. Window A spans x 0 to 8 and is cut at the monitor's right edge, x = 4.
  HMONITOR m = wingfx_add_monitor(RECT{-4, 0, 4, 4}, 96);
  HWND top = wingfx_create_window("B", RECT{-2, 1, 2, 3}, RECT{-2, 1, 2, 3}, 1);
  HWND above_top = wingfx_create_window("C", RECT{-4, 0, 0, 2}, RECT{-4, 0, 0, 2}, 0);
  std::vector<uint32_t> a(32, 0xFF0000AAu), b(8, 0xFF00BB00u), c(8, 0xFFCC0000u);
  ASSERT_EQ(wingfx_present(window_, reinterpret_cast<uint8_t*>(a.data()), 8, 4, 32), 0);
  ASSERT_EQ(wingfx_present(top, reinterpret_cast<uint8_t*>(b.data()), 4, 2, 16), 0);
  ASSERT_EQ(wingfx_present(above_top, reinterpret_cast<uint8_t*>(c.data()), 4, 2, 16), 0);
  ASSERT_EQ(wingfx_set_cloaked(window_, 0), 0);
  wgc::GraphicsCaptureItem* item = nullptr;
  ASSERT_EQ(wgc::CreateForMonitor(m, &item), S_OK);
  wgc::Direct3D11CaptureFramePool* pool = nullptr;
  ASSERT_EQ(wgc::Direct3D11CaptureFramePool::CreateFreeThreaded(runtime_, DXGI_FORMAT_B8G8R8A8_UNORM, 1,
                                                                 item->Size(), &pool),
            S_OK);
  wgc::GraphicsCaptureSession* session = nullptr;
  ASSERT_EQ(pool->CreateCaptureSession(item, &session), S_OK);
  // The cursor and all windows are set up before the capture starts, because the single buffer is
  // filled by the first frame and only that frame is examined.
  wingfx_set_cursor(-4, 3, 1);
  ASSERT_EQ(session->StartCapture(), S_OK);
  ASSERT_EQ(wingfx_flush(kFlushMs), 0);
  wgc::Direct3D11CaptureFrame* f = nullptr;
  ASSERT_EQ(pool->TryGetNextFrame(&f), S_OK);
  ASSERT_NE(f, nullptr);
  ID3D11Texture2D* surface = nullptr;
  ASSERT_EQ(f->Surface(&surface), S_OK);
  std::vector<uint32_t> got = Read(surface);
  // Window A covers x >= 0; C (later, not topmost) covers the top-left; B (topmost) is above both;
  // the cursor's square starts at (-4, 3).
  const uint32_t K = 0xFF000000u, A = a[0], B = b[0], C = c[0], W = 0xFFFFFFFFu;
  const std::vector<uint32_t> want = {C, C, C, C, A, A, A, A,  //
                                      C, C, B, B, B, B, A, A,  //
                                      K, K, B, B, B, B, A, A,  //
                                      W, W, W, W, W, W, W, W};
  EXPECT_EQ(got, want);
  surface->Release();
  f->Release();
  session->Close();
  pool->Close();
  session->Release();
  pool->Release();
  item->Release();
}

}  // namespace
