/*
 * Copies one texture onto another by drawing a full quad with the GPU. Init takes references on
 * the device and context and builds the shaders, layouts and sampler; it either completes or
 * releases everything again. Draw makes views for the two textures, binds the pipeline, draws and
 * unbinds. It does not save the context's earlier state, so whoever shares the context must bind
 * its own again afterwards.
 */
#include "ralto_base_render.h"

#include <cfloat>

#include "capture_interfaces.h"

namespace ralto_uwp_capture {

namespace {

// The shader code handed to the device is this small description, so its address and size are
// passed where bytecode is expected, both for the shader and for its input layout.
constexpr WINGFX_SHADER_ROLE_DESC kDrawVs{WINGFX_SHADER_MAGIC, WINGFX_VS_QUAD_FROM_VERTEX_ID};
constexpr WINGFX_SHADER_ROLE_DESC kDrawPs{WINGFX_SHADER_MAGIC, WINGFX_PS_SAMPLE};
constexpr WINGFX_SHADER_ROLE_DESC kSpareVs{WINGFX_SHADER_MAGIC, WINGFX_VS_PASS_THROUGH};
constexpr WINGFX_SHADER_ROLE_DESC kSparePs{WINGFX_SHADER_MAGIC, WINGFX_PS_SAMPLE_PLUS_COLOR};
constexpr UINT kQuadVertices = 4;

}  // namespace

ralto_base_render::~ralto_base_render() { Release(); }

// Turns a failed HRESULT into an Init code: a removed device or lost access reports a lost device,
// a timeout asks for a retry, and anything else is a plain failure. It uses device_, so it must
// run before Release.
int ralto_base_render::MapResult(HRESULT hr) {
  if (hr == DXGI_ERROR_DEVICE_REMOVED) {
    (void)device_->GetDeviceRemovedReason();
    return kInitDeviceLost;
  }
  if (hr == DXGI_ERROR_ACCESS_LOST) return kInitDeviceLost;
  if (hr == DXGI_ERROR_WAIT_TIMEOUT) return kInitRetry;
  return kInitFailed;
}

int ralto_base_render::Init(ID3D11Device* device, ID3D11DeviceContext* context) {
  if (device == nullptr || context == nullptr) return kInitFailed;
  // Makes a repeated Init possible without leaking the first set of objects. The caller must hold
  // its own references to both arguments, since this may drop the ones kept here before new ones
  // are taken.
  Release();
  device_ = device;
  device_->AddRef();
  context_ = context;
  context_->AddRef();

  // From here each step runs only if the one before it succeeded, so hr ends up holding the first
  // failure.
  HRESULT hr = device_->CreateVertexShader(&kSpareVs, sizeof kSpareVs, nullptr, &spare_vs_);
  if (SUCCEEDED(hr)) hr = device_->CreateVertexShader(&kDrawVs, sizeof kDrawVs, nullptr, &draw_vs_);
  if (SUCCEEDED(hr)) {
    // The offsets follow from the formats: three floats take 12 bytes, two more bring it to 20,
    // where the colour starts.
    const D3D11_INPUT_ELEMENT_DESC spare[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 20, D3D11_INPUT_PER_VERTEX_DATA, 0},
    };
    hr = device_->CreateInputLayout(spare, 3, &kSpareVs, sizeof kSpareVs, &spare_layout_);
  }
  if (SUCCEEDED(hr)) {
    const D3D11_INPUT_ELEMENT_DESC draw[] = {
        {"SV_Position", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
    };
    hr = device_->CreateInputLayout(draw, 1, &kDrawVs, sizeof kDrawVs, &draw_layout_);
  }
  if (SUCCEEDED(hr)) {
    D3D11_SAMPLER_DESC desc{};
    desc.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
    desc.AddressU = D3D11_TEXTURE_ADDRESS_WRAP;
    desc.AddressV = D3D11_TEXTURE_ADDRESS_WRAP;
    desc.AddressW = D3D11_TEXTURE_ADDRESS_WRAP;
    desc.MipLODBias = 0;
    desc.MaxAnisotropy = 1;
    desc.ComparisonFunc = D3D11_COMPARISON_NEVER;
    desc.MinLOD = 0;
    desc.MaxLOD = FLT_MAX;
    hr = device_->CreateSamplerState(&desc, &sampler_);
  }
  int code = kInitOk;
  if (FAILED(hr)) {
    code = MapResult(hr);
  } else if (FAILED(device_->CreatePixelShader(&kSparePs, sizeof kSparePs, nullptr, &spare_ps_)) ||
             FAILED(device_->CreatePixelShader(&kDrawPs, sizeof kDrawPs, nullptr, &draw_ps_))) {
    // A pixel shader failure is reported as a plain failure whatever its HRESULT; MapResult is not
    // asked.
    code = kInitFailed;
  }
  if (code != kInitOk) Release();
  return code;
}

bool ralto_base_render::Release() {
  SafeRelease(draw_vs_);
  SafeRelease(draw_ps_);
  SafeRelease(draw_layout_);
  SafeRelease(spare_vs_);
  SafeRelease(spare_ps_);
  SafeRelease(spare_layout_);
  SafeRelease(sampler_);
  SafeRelease(context_);
  SafeRelease(device_);
  return true;
}

bool ralto_base_render::Draw(ID3D11Texture2D* source, ID3D11Texture2D* target) {
  if (context_ == nullptr || draw_vs_ == nullptr || source == nullptr || target == nullptr) return false;
  ID3D11ShaderResourceView* source_view = nullptr;
  ID3D11RenderTargetView* target_view = nullptr;
  // A null description makes a view of the whole texture in its own format. It fails if the
  // texture was not created for that kind of binding, and Draw then returns false with nothing
  // bound.
  if (FAILED(device_->CreateShaderResourceView(source, nullptr, &source_view))) return false;
  if (FAILED(device_->CreateRenderTargetView(target, nullptr, &target_view))) {
    source_view->Release();
    return false;
  }
  D3D11_TEXTURE2D_DESC desc;
  target->GetDesc(&desc);
  context_->OMSetRenderTargets(1, &target_view, nullptr);
  context_->VSSetShader(draw_vs_, nullptr, 0);
  context_->PSSetShader(draw_ps_, nullptr, 0);
  context_->IASetInputLayout(draw_layout_);
  context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
  context_->PSSetShaderResources(0, 1, &source_view);
  context_->PSSetSamplers(0, 1, &sampler_);
  // The viewport covers the whole target, so a source of another size is stretched to fit, with
  // linear filtering.
  D3D11_VIEWPORT viewport{0, 0, static_cast<float>(desc.Width), static_cast<float>(desc.Height), 0, 1};
  context_->RSSetViewports(1, &viewport);
  // No vertex buffer is bound: the vertex shader makes the four corners from the vertex number,
  // and the strip joins them into two triangles.
  context_->Draw(kQuadVertices, 0);
  // Leave nothing of ours bound: the context is shared with the host, and a bound object keeps its
  // device alive.
  ID3D11RenderTargetView* no_target = nullptr;
  ID3D11ShaderResourceView* no_source = nullptr;
  ID3D11SamplerState* no_sampler = nullptr;
  context_->OMSetRenderTargets(1, &no_target, nullptr);
  context_->PSSetShaderResources(0, 1, &no_source);
  context_->PSSetSamplers(0, 1, &no_sampler);
  context_->VSSetShader(nullptr, nullptr, 0);
  context_->PSSetShader(nullptr, nullptr, 0);
  context_->IASetInputLayout(nullptr);
  // The views belong to this call only, and are let go after they have been unbound.
  source_view->Release();
  target_view->Release();
  return true;
}

}  // namespace ralto_uwp_capture
