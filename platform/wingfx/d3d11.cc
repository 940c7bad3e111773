#include "wingfx/d3d11.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "wingfx/internal.h"

namespace {

constexpr UINT kMaxTextureSize = 16384;   // the largest 2D texture of feature level 11
constexpr UINT kRowAlignment = 256;       // row alignment of every texture's storage
constexpr UINT kSubPixelBits = 8;         // vertex positions snap to 1/256 pixel
constexpr int kWeightBits = 8;            // bilinear weights are 8-bit sub-texel fractions
constexpr UINT kMaxBufferBytes = 128u << 20;  // the largest buffer of feature level 11

std::atomic<long> g_live_objects{0};

UINT AlignedRowPitch(UINT width) { return (width * 4 + kRowAlignment - 1) / kRowAlignment * kRowAlignment; }

}  // namespace

struct DeviceState {
  std::mutex mu;  // guards messages and the hook
  std::vector<std::string> messages;
  std::atomic<HRESULT> fail_next{S_OK};
  std::atomic<bool> removed{false};
  void (*hook)(void*) = nullptr;
  void* hook_arg = nullptr;
  std::atomic<int> active_calls{0};
  std::atomic<int> concurrent_calls{0};
  std::atomic<bool> protected_{false};
  std::recursive_mutex protection;

  void Message(std::string text) {
    std::lock_guard<std::mutex> lock(mu);
    messages.push_back(std::move(text));
  }
  // The answer a creation call gives before it creates anything.
  HRESULT CreationGate() {
    if (removed.load()) return DXGI_ERROR_DEVICE_REMOVED;
    return fail_next.exchange(S_OK);
  }
};

// ---- counted objects -------------------------------------------------------------------------

IUnknown::IUnknown() { g_live_objects.fetch_add(1); }
IUnknown::~IUnknown() { g_live_objects.fetch_sub(1); }
UINT IUnknown::AddRef() { return refs_.fetch_add(1) + 1; }
UINT IUnknown::Release() {
  UINT left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

ID3D11DeviceChild::ID3D11DeviceChild(ID3D11Device* device, bool hold_device)
    : device_(device), holds_device_(hold_device) {
  if (holds_device_) device_->AddRef();
}
ID3D11DeviceChild::~ID3D11DeviceChild() {
  if (holds_device_) device_->Release();
}
void ID3D11DeviceChild::GetDevice(ID3D11Device** device) {
  device_->AddRef();
  *device = device_;
}

ID3D11Texture2D::ID3D11Texture2D(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc, UINT row_pitch,
                                 uint8_t* bits)
    : ID3D11Resource(device), desc_(desc), row_pitch_(row_pitch), bits_(bits) {}
ID3D11Texture2D::~ID3D11Texture2D() {
  if (shared_ == nullptr) delete[] bits_;
}

ID3D11ShaderResourceView::ID3D11ShaderResourceView(ID3D11Device* device, ID3D11Texture2D* texture)
    : ID3D11DeviceChild(device), texture_(texture) {
  texture_->AddRef();
}
ID3D11ShaderResourceView::~ID3D11ShaderResourceView() { texture_->Release(); }

ID3D11RenderTargetView::ID3D11RenderTargetView(ID3D11Device* device, ID3D11Texture2D* texture)
    : ID3D11DeviceChild(device), texture_(texture) {
  texture_->AddRef();
}
ID3D11RenderTargetView::~ID3D11RenderTargetView() { texture_->Release(); }

// ---- device ----------------------------------------------------------------------------------

ID3D11Device::ID3D11Device() : state_(new DeviceState), context_(nullptr) {
  context_ = new ID3D11DeviceContext(this);
}
ID3D11Device::~ID3D11Device() {
  delete context_;
  delete state_;
}

namespace {

template <typename T>
bool OutPointer(DeviceState* state, T** out, const char* call) {
  if (out == nullptr) {
    state->Message(std::string(call) + ": null out pointer");
    return false;
  }
  *out = nullptr;
  return true;
}

HRESULT NewTexture(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc, const D3D11_SUBRESOURCE_DATA* initial,
                   ID3D11Texture2D** texture) {
  UINT pitch = AlignedRowPitch(desc.Width);
  size_t bytes = static_cast<size_t>(pitch) * desc.Height;
  uint8_t* bits = new (std::nothrow) uint8_t[bytes]();
  if (bits == nullptr) return E_OUTOFMEMORY;
  if (initial != nullptr && initial->pSysMem != nullptr) {
    const auto* src = static_cast<const uint8_t*>(initial->pSysMem);
    UINT src_pitch = initial->SysMemPitch != 0 ? initial->SysMemPitch : desc.Width * 4;
    for (UINT y = 0; y < desc.Height; ++y) {
      std::memcpy(bits + static_cast<size_t>(y) * pitch, src + static_cast<size_t>(y) * src_pitch, desc.Width * 4);
    }
  }
  auto* made = new (std::nothrow) ID3D11Texture2D(device, desc, pitch, bits);
  if (made == nullptr) {
    delete[] bits;
    return E_OUTOFMEMORY;
  }
  *texture = made;
  return S_OK;
}

}  // namespace

HRESULT ID3D11Device::CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                                      ID3D11Texture2D** texture) {
  if (!OutPointer(state_, texture, "CreateTexture2D")) return E_INVALIDARG;
  if (desc == nullptr) {
    state_->Message("CreateTexture2D: null description");
    return E_INVALIDARG;
  }
  const char* refusal = nullptr;
  const UINT known_binds = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  if (desc->Format != DXGI_FORMAT_B8G8R8A8_UNORM) refusal = "format other than B8G8R8A8_UNORM";
  else if (desc->Width == 0 || desc->Height == 0 || desc->Width > kMaxTextureSize || desc->Height > kMaxTextureSize)
    refusal = "size outside 1..16384";
  else if (desc->MipLevels != 1 || desc->ArraySize != 1 || desc->SampleDesc.Count != 1)
    refusal = "more than one mip level, array slice or sample";
  else if ((desc->BindFlags & ~known_binds) != 0) refusal = "unsupported bind flags";
  else if (desc->Usage == D3D11_USAGE_STAGING && desc->BindFlags != 0) refusal = "staging texture with bind flags";
  else if (desc->Usage == D3D11_USAGE_STAGING && desc->CPUAccessFlags == 0) refusal = "staging texture without CPU access";
  else if (desc->Usage == D3D11_USAGE_DEFAULT && desc->CPUAccessFlags != 0) refusal = "default texture with CPU access";
  else if (desc->Usage != D3D11_USAGE_STAGING && desc->Usage != D3D11_USAGE_DEFAULT) refusal = "unsupported usage";
  if (refusal != nullptr) {
    state_->Message(std::string("CreateTexture2D: ") + refusal);
    return E_INVALIDARG;
  }
  HRESULT gate = state_->CreationGate();
  if (FAILED(gate)) return gate;
  return NewTexture(this, *desc, initial, texture);
}

HRESULT ID3D11Device::CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                               ID3D11ShaderResourceView** view) {
  if (!OutPointer(state_, view, "CreateShaderResourceView")) return E_INVALIDARG;
  auto* texture = dynamic_cast<ID3D11Texture2D*>(resource);
  if (texture == nullptr || texture->device_ != this) {
    state_->Message("CreateShaderResourceView: not a texture of this device");
    return E_INVALIDARG;
  }
  if ((texture->desc_.BindFlags & D3D11_BIND_SHADER_RESOURCE) == 0) {
    state_->Message("CreateShaderResourceView: texture lacks the shader-resource bind");
    return E_INVALIDARG;
  }
  if (desc != nullptr && ((desc->Format != DXGI_FORMAT_UNKNOWN && desc->Format != texture->desc_.Format) ||
                          desc->ViewDimension != D3D11_SRV_DIMENSION_TEXTURE2D || desc->Texture2D.MostDetailedMip != 0)) {
    state_->Message("CreateShaderResourceView: description does not fit the texture");
    return E_INVALIDARG;
  }
  HRESULT gate = state_->CreationGate();
  if (FAILED(gate)) return gate;
  *view = new (std::nothrow) ID3D11ShaderResourceView(this, texture);
  return *view != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT ID3D11Device::CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                             ID3D11RenderTargetView** view) {
  if (!OutPointer(state_, view, "CreateRenderTargetView")) return E_INVALIDARG;
  auto* texture = dynamic_cast<ID3D11Texture2D*>(resource);
  if (texture == nullptr || texture->device_ != this) {
    state_->Message("CreateRenderTargetView: not a texture of this device");
    return E_INVALIDARG;
  }
  if ((texture->desc_.BindFlags & D3D11_BIND_RENDER_TARGET) == 0) {
    state_->Message("CreateRenderTargetView: texture lacks the render-target bind");
    return E_INVALIDARG;
  }
  if (desc != nullptr && ((desc->Format != DXGI_FORMAT_UNKNOWN && desc->Format != texture->desc_.Format) ||
                          desc->ViewDimension != D3D11_RTV_DIMENSION_TEXTURE2D || desc->Texture2D.MipSlice != 0)) {
    state_->Message("CreateRenderTargetView: description does not fit the texture");
    return E_INVALIDARG;
  }
  HRESULT gate = state_->CreationGate();
  if (FAILED(gate)) return gate;
  *view = new (std::nothrow) ID3D11RenderTargetView(this, texture);
  return *view != nullptr ? S_OK : E_OUTOFMEMORY;
}

namespace {

bool ReadRole(const void* code, size_t length, UINT* role) {
  if (code == nullptr || length < sizeof(WINGFX_SHADER_ROLE_DESC)) return false;
  WINGFX_SHADER_ROLE_DESC desc;
  std::memcpy(&desc, code, sizeof desc);
  if (desc.magic != WINGFX_SHADER_MAGIC) return false;
  *role = desc.role;
  return true;
}

bool IsVertexRole(UINT role) { return role == WINGFX_VS_QUAD_FROM_VERTEX_ID || role == WINGFX_VS_PASS_THROUGH; }
bool IsPixelRole(UINT role) { return role == WINGFX_PS_SAMPLE || role == WINGFX_PS_SAMPLE_PLUS_COLOR; }

}  // namespace

HRESULT ID3D11Device::CreateVertexShader(const void* code, size_t length, void*, ID3D11VertexShader** shader) {
  if (!OutPointer(state_, shader, "CreateVertexShader")) return E_INVALIDARG;
  UINT role = 0;
  if (!ReadRole(code, length, &role) || !IsVertexRole(role)) {
    state_->Message("CreateVertexShader: byte code names no vertex shader role");
    return E_INVALIDARG;
  }
  HRESULT gate = state_->CreationGate();
  if (FAILED(gate)) return gate;
  *shader = new (std::nothrow) ID3D11VertexShader(this, role);
  return *shader != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT ID3D11Device::CreatePixelShader(const void* code, size_t length, void*, ID3D11PixelShader** shader) {
  if (!OutPointer(state_, shader, "CreatePixelShader")) return E_INVALIDARG;
  UINT role = 0;
  if (!ReadRole(code, length, &role) || !IsPixelRole(role)) {
    state_->Message("CreatePixelShader: byte code names no pixel shader role");
    return E_INVALIDARG;
  }
  HRESULT gate = state_->CreationGate();
  if (FAILED(gate)) return gate;
  *shader = new (std::nothrow) ID3D11PixelShader(this, role);
  return *shader != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT ID3D11Device::CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* code,
                                        size_t length, ID3D11InputLayout** layout) {
  if (!OutPointer(state_, layout, "CreateInputLayout")) return E_INVALIDARG;
  UINT role = 0;
  if ((count > 0 && elements == nullptr) || !ReadRole(code, length, &role) || !IsVertexRole(role)) {
    state_->Message("CreateInputLayout: elements or vertex shader byte code missing");
    return E_INVALIDARG;
  }
  UINT position_offset = 0;
  UINT texcoord_offset = 12;
  for (UINT i = 0; i < count; ++i) {
    if (elements[i].SemanticName == nullptr) continue;
    if (std::strcmp(elements[i].SemanticName, "POSITION") == 0) position_offset = elements[i].AlignedByteOffset;
    if (std::strcmp(elements[i].SemanticName, "TEXCOORD") == 0) texcoord_offset = elements[i].AlignedByteOffset;
  }
  HRESULT gate = state_->CreationGate();
  if (FAILED(gate)) return gate;
  *layout = new (std::nothrow) ID3D11InputLayout(this, count, position_offset, texcoord_offset);
  return *layout != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT ID3D11Device::CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                                   ID3D11Buffer** buffer) {
  if (!OutPointer(state_, buffer, "CreateBuffer")) return E_INVALIDARG;
  const char* refusal = nullptr;
  if (desc == nullptr) refusal = "null description";
  else if (desc->ByteWidth == 0 || desc->ByteWidth > kMaxBufferBytes) refusal = "size outside 1..128 MiB";
  else if (desc->BindFlags != D3D11_BIND_VERTEX_BUFFER) refusal = "only vertex buffers are supported";
  else if (desc->Usage != D3D11_USAGE_DEFAULT || desc->CPUAccessFlags != 0) refusal = "only default usage is supported";
  if (refusal != nullptr) {
    state_->Message(std::string("CreateBuffer: ") + refusal);
    return E_INVALIDARG;
  }
  HRESULT gate = state_->CreationGate();
  if (FAILED(gate)) return gate;
  auto* made = new (std::nothrow) ID3D11Buffer(this, *desc);
  if (made == nullptr) return E_OUTOFMEMORY;
  made->bytes_.assign(desc->ByteWidth, 0);
  if (initial != nullptr && initial->pSysMem != nullptr) {
    std::memcpy(made->bytes_.data(), initial->pSysMem, desc->ByteWidth);
  }
  *buffer = made;
  return S_OK;
}

HRESULT ID3D11Device::CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** sampler) {
  if (!OutPointer(state_, sampler, "CreateSamplerState")) return E_INVALIDARG;
  if (desc == nullptr) {
    state_->Message("CreateSamplerState: null description");
    return E_INVALIDARG;
  }
  HRESULT gate = state_->CreationGate();
  if (FAILED(gate)) return gate;
  *sampler = new (std::nothrow) ID3D11SamplerState(this, *desc);
  return *sampler != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT ID3D11Device::CreateBlendState(const D3D11_BLEND_DESC* desc, ID3D11BlendState** blend) {
  if (!OutPointer(state_, blend, "CreateBlendState")) return E_INVALIDARG;
  if (desc == nullptr) {
    state_->Message("CreateBlendState: null description");
    return E_INVALIDARG;
  }
  const D3D11_RENDER_TARGET_BLEND_DESC& rt = desc->RenderTarget[0];
  if (rt.BlendEnable && (rt.SrcBlend != D3D11_BLEND_ONE || rt.DestBlend != D3D11_BLEND_INV_SRC_ALPHA ||
                         rt.BlendOp != D3D11_BLEND_OP_ADD)) {
    state_->Message("CreateBlendState: only premultiplied-over blending is supported");
    return E_INVALIDARG;
  }
  HRESULT gate = state_->CreationGate();
  if (FAILED(gate)) return gate;
  *blend = new (std::nothrow) ID3D11BlendState(this, *desc);
  return *blend != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT ID3D11Device::CreateRasterizerState(const D3D11_RASTERIZER_DESC* desc, ID3D11RasterizerState** state) {
  if (!OutPointer(state_, state, "CreateRasterizerState")) return E_INVALIDARG;
  if (desc == nullptr) {
    state_->Message("CreateRasterizerState: null description");
    return E_INVALIDARG;
  }
  HRESULT gate = state_->CreationGate();
  if (FAILED(gate)) return gate;
  *state = new (std::nothrow) ID3D11RasterizerState(this, *desc);
  return *state != nullptr ? S_OK : E_OUTOFMEMORY;
}

void ID3D11Device::GetImmediateContext(ID3D11DeviceContext** context) {
  AddRef();
  *context = context_;
}

HRESULT ID3D11Device::GetDeviceRemovedReason() { return state_->removed.load() ? DXGI_ERROR_DEVICE_REMOVED : S_OK; }

namespace {

// A capture surface: default usage, viewable by shaders.
D3D11_TEXTURE2D_DESC SurfaceDesc(UINT width, UINT height) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  return desc;
}

}  // namespace

HRESULT wingfx::CreateSurfaceTexture(ID3D11Device* device, UINT width, UINT height, const uint32_t* pixels,
                                     ID3D11Texture2D** texture) {
  *texture = nullptr;
  if (device->state_->removed.load()) return DXGI_ERROR_DEVICE_REMOVED;
  D3D11_SUBRESOURCE_DATA data{pixels, width * 4, 0};
  return NewTexture(device, SurfaceDesc(width, height), pixels != nullptr ? &data : nullptr, texture);
}

HRESULT wingfx::ShareSurfaceTexture(ID3D11Device* device, UINT width, UINT height,
                                    std::shared_ptr<const std::vector<uint32_t>> pixels, ID3D11Texture2D** texture) {
  *texture = nullptr;
  if (device->state_->removed.load()) return DXGI_ERROR_DEVICE_REMOVED;
  if (pixels == nullptr || width == 0 || height == 0 || AlignedRowPitch(width) != width * 4 ||
      pixels->size() != static_cast<size_t>(width) * height) {
    return S_FALSE;
  }
  // The bits are never written through this texture (copies into it are refused).
  auto* bits = reinterpret_cast<uint8_t*>(const_cast<uint32_t*>(pixels->data()));
  auto* made = new (std::nothrow) ID3D11Texture2D(device, SurfaceDesc(width, height), width * 4, bits);
  if (made == nullptr) return E_OUTOFMEMORY;
  made->shared_ = std::move(pixels);
  *texture = made;
  return S_OK;
}

HRESULT wingfx::FillSurfaceTexture(ID3D11Texture2D* texture, const uint32_t* content, int width, int height) {
  if (texture->device_->state_->removed.load()) return DXGI_ERROR_DEVICE_REMOVED;
  const size_t tw = texture->desc_.Width;
  const size_t th = texture->desc_.Height;
  const size_t cw = content != nullptr ? std::min<size_t>(tw, static_cast<size_t>(std::max(width, 0))) : 0;
  const size_t ch = content != nullptr ? std::min<size_t>(th, static_cast<size_t>(std::max(height, 0))) : 0;
  for (size_t y = 0; y < th; ++y) {
    uint8_t* row = texture->bits_ + y * texture->row_pitch_;
    size_t filled = 0;
    if (y < ch) {
      std::memcpy(row, content + y * static_cast<size_t>(width), cw * 4);
      filled = cw;
    }
    if (filled < tw) std::memset(row + filled * 4, 0, (tw - filled) * 4);
  }
  return S_OK;
}

// ---- immediate context -----------------------------------------------------------------------

struct ID3D11DeviceContext::Pipeline {
  ID3D11RenderTargetView* target = nullptr;
  ID3D11BlendState* blend = nullptr;
  ID3D11RasterizerState* rasterizer = nullptr;
  D3D11_VIEWPORT viewport{};
  bool has_viewport = false;
  RECT scissor{};
  bool has_scissor = false;
  ID3D11VertexShader* vs = nullptr;
  ID3D11PixelShader* ps = nullptr;
  ID3D11InputLayout* layout = nullptr;
  D3D11_PRIMITIVE_TOPOLOGY topology = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
  ID3D11ShaderResourceView* resource = nullptr;
  ID3D11SamplerState* sampler = nullptr;
  ID3D11Buffer* vertices = nullptr;
  UINT stride = 0;
  UINT offset = 0;
};

namespace {

template <typename T>
void Rebind(T*& slot, T* value) {
  if (value != nullptr) value->AddRef();
  if (slot != nullptr) slot->Release();
  slot = value;
}

// Entered at the start of every context call: runs the test hook, takes the multithread
// protection when it is on, and counts calls that overlap another thread's call.
class CallScope {
 public:
  explicit CallScope(DeviceState* state) : state_(state) {
    void (*hook)(void*) = nullptr;
    void* arg = nullptr;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      std::swap(hook, state_->hook);
      std::swap(arg, state_->hook_arg);
    }
    locked_ = state_->protected_.load();
    if (locked_) state_->protection.lock();
    if (state_->active_calls.fetch_add(1) > 0) state_->concurrent_calls.fetch_add(1);
    if (hook != nullptr) hook(arg);
  }
  ~CallScope() {
    state_->active_calls.fetch_sub(1);
    if (locked_) state_->protection.unlock();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  DeviceState* state_;
  bool locked_ = false;
};

ID3D11Texture2D* AsTexture(ID3D11Resource* resource) { return dynamic_cast<ID3D11Texture2D*>(resource); }

}  // namespace

ID3D11DeviceContext::ID3D11DeviceContext(ID3D11Device* device)
    : ID3D11DeviceChild(device, false), state_(device->state_), pipeline_(new Pipeline) {}

ID3D11DeviceContext::~ID3D11DeviceContext() {
  ClearState();
  delete pipeline_;
}

UINT ID3D11DeviceContext::AddRef() { return device_->AddRef(); }
UINT ID3D11DeviceContext::Release() { return device_->Release(); }

void ID3D11DeviceContext::ClearState() {
  Pipeline& p = *pipeline_;
  Rebind(p.target, static_cast<ID3D11RenderTargetView*>(nullptr));
  Rebind(p.blend, static_cast<ID3D11BlendState*>(nullptr));
  Rebind(p.rasterizer, static_cast<ID3D11RasterizerState*>(nullptr));
  Rebind(p.vs, static_cast<ID3D11VertexShader*>(nullptr));
  Rebind(p.ps, static_cast<ID3D11PixelShader*>(nullptr));
  Rebind(p.layout, static_cast<ID3D11InputLayout*>(nullptr));
  Rebind(p.resource, static_cast<ID3D11ShaderResourceView*>(nullptr));
  Rebind(p.sampler, static_cast<ID3D11SamplerState*>(nullptr));
  Rebind(p.vertices, static_cast<ID3D11Buffer*>(nullptr));
  p.stride = 0;
  p.offset = 0;
  p.has_viewport = false;
  p.has_scissor = false;
  p.topology = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
}

void ID3D11DeviceContext::CopySubresourceRegion(ID3D11Resource* dst_resource, UINT dst_sub, UINT dst_x, UINT dst_y,
                                                UINT dst_z, ID3D11Resource* src_resource, UINT src_sub,
                                                const D3D11_BOX* box) {
  CallScope scope(state_);
  ID3D11Texture2D* dst = AsTexture(dst_resource);
  ID3D11Texture2D* src = AsTexture(src_resource);
  if (dst == nullptr || src == nullptr || dst_sub != 0 || src_sub != 0 || dst_z != 0) {
    state_->Message("CopySubresourceRegion: dropped, not two single-subresource textures");
    return;
  }
  if (dst->device_ != device_ || src->device_ != device_) {
    state_->Message("CopySubresourceRegion: dropped, a texture of another device");
    return;
  }
  if (state_->removed.load()) return;
  if (dst->mapped_ || src->mapped_) {
    state_->Message("CopySubresourceRegion: dropped, a texture is mapped");
    return;
  }
  if (dst->shared_ != nullptr) {
    state_->Message("CopySubresourceRegion: dropped, the destination is a read-only capture surface");
    return;
  }
  D3D11_BOX b = box != nullptr ? *box : D3D11_BOX{0, 0, 0, src->desc_.Width, src->desc_.Height, 1};
  if (b.left >= b.right || b.top >= b.bottom || b.front >= b.back) return;  // empty: nothing to copy
  if (b.right > src->desc_.Width || b.bottom > src->desc_.Height || b.front != 0 || b.back != 1) {
    state_->Message("CopySubresourceRegion: dropped, box outside the source");
    return;
  }
  UINT w = b.right - b.left;
  UINT h = b.bottom - b.top;
  if (dst_x > dst->desc_.Width || dst_y > dst->desc_.Height || w > dst->desc_.Width - dst_x ||
      h > dst->desc_.Height - dst_y) {
    state_->Message("CopySubresourceRegion: dropped, region outside the destination");
    return;
  }
  for (UINT y = 0; y < h; ++y) {
    std::memmove(dst->bits_ + static_cast<size_t>(dst_y + y) * dst->row_pitch_ + dst_x * 4,
                 src->bits_ + static_cast<size_t>(b.top + y) * src->row_pitch_ + b.left * 4, static_cast<size_t>(w) * 4);
  }
}

void ID3D11DeviceContext::CopyResource(ID3D11Resource* dst_resource, ID3D11Resource* src_resource) {
  ID3D11Texture2D* dst = AsTexture(dst_resource);
  ID3D11Texture2D* src = AsTexture(src_resource);
  if (dst == nullptr || src == nullptr || dst->desc_.Width != src->desc_.Width ||
      dst->desc_.Height != src->desc_.Height) {
    CallScope scope(state_);
    state_->Message("CopyResource: dropped, textures of different sizes");
    return;
  }
  CopySubresourceRegion(dst, 0, 0, 0, 0, src, 0, nullptr);
}

HRESULT ID3D11DeviceContext::Map(ID3D11Resource* resource, UINT sub, D3D11_MAP type, UINT,
                                 D3D11_MAPPED_SUBRESOURCE* mapped) {
  CallScope scope(state_);
  ID3D11Texture2D* texture = AsTexture(resource);
  if (texture == nullptr || sub != 0 || mapped == nullptr || texture->device_ != device_) {
    state_->Message("Map: refused, not a texture of this device or no out pointer");
    return E_INVALIDARG;
  }
  if (state_->removed.load()) return DXGI_ERROR_DEVICE_REMOVED;
  UINT need = 0;
  if (type == D3D11_MAP_READ || type == D3D11_MAP_READ_WRITE) need |= D3D11_CPU_ACCESS_READ;
  if (type == D3D11_MAP_WRITE || type == D3D11_MAP_READ_WRITE) need |= D3D11_CPU_ACCESS_WRITE;
  if (texture->desc_.Usage != D3D11_USAGE_STAGING || need == 0 || (texture->desc_.CPUAccessFlags & need) != need) {
    state_->Message("Map: refused, the texture is not a staging texture with that CPU access");
    return E_INVALIDARG;
  }
  if (texture->mapped_) {
    state_->Message("Map: refused, the texture is already mapped");
    return E_INVALIDARG;
  }
  texture->mapped_ = true;
  mapped->pData = texture->bits_;
  mapped->RowPitch = texture->row_pitch_;
  mapped->DepthPitch = texture->row_pitch_ * texture->desc_.Height;
  return S_OK;
}

void ID3D11DeviceContext::Unmap(ID3D11Resource* resource, UINT) {
  CallScope scope(state_);
  ID3D11Texture2D* texture = AsTexture(resource);
  if (texture == nullptr || !texture->mapped_) {
    state_->Message("Unmap: dropped, the texture is not mapped");
    return;
  }
  texture->mapped_ = false;
}

namespace {

uint8_t ToUnorm(float value) {
  float clamped = std::clamp(value, 0.0f, 1.0f);
  return static_cast<uint8_t>(std::lround(clamped * 255.0f));
}

}  // namespace

void ID3D11DeviceContext::ClearRenderTargetView(ID3D11RenderTargetView* view, const float color[4]) {
  CallScope scope(state_);
  if (view == nullptr || color == nullptr) {
    state_->Message("ClearRenderTargetView: dropped, no view or colour");
    return;
  }
  if (state_->removed.load()) return;
  ID3D11Texture2D* t = view->texture_;
  // Colour is RGBA; storage is BGRA.
  uint8_t px[4] = {ToUnorm(color[2]), ToUnorm(color[1]), ToUnorm(color[0]), ToUnorm(color[3])};
  uint32_t value = 0;
  std::memcpy(&value, px, 4);
  for (UINT y = 0; y < t->desc_.Height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(t->bits_ + static_cast<size_t>(y) * t->row_pitch_);
    std::fill(row, row + t->desc_.Width, value);
  }
}

void ID3D11DeviceContext::OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views, void*) {
  CallScope scope(state_);
  Rebind(pipeline_->target, count > 0 && views != nullptr ? views[0] : nullptr);
}

void ID3D11DeviceContext::OMSetBlendState(ID3D11BlendState* state, const float*, UINT) {
  CallScope scope(state_);
  Rebind(pipeline_->blend, state);
}

void ID3D11DeviceContext::RSSetState(ID3D11RasterizerState* state) {
  CallScope scope(state_);
  Rebind(pipeline_->rasterizer, state);
}

void ID3D11DeviceContext::RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) {
  CallScope scope(state_);
  pipeline_->has_viewport = count > 0 && viewports != nullptr;
  if (pipeline_->has_viewport) pipeline_->viewport = viewports[0];
}

void ID3D11DeviceContext::RSSetScissorRects(UINT count, const D3D11_RECT* rects) {
  CallScope scope(state_);
  pipeline_->has_scissor = count > 0 && rects != nullptr;
  if (pipeline_->has_scissor) pipeline_->scissor = rects[0];
}

void ID3D11DeviceContext::VSSetShader(ID3D11VertexShader* shader, void* const*, UINT) {
  CallScope scope(state_);
  Rebind(pipeline_->vs, shader);
}

void ID3D11DeviceContext::PSSetShader(ID3D11PixelShader* shader, void* const*, UINT) {
  CallScope scope(state_);
  Rebind(pipeline_->ps, shader);
}

void ID3D11DeviceContext::IASetInputLayout(ID3D11InputLayout* layout) {
  CallScope scope(state_);
  Rebind(pipeline_->layout, layout);
}

void ID3D11DeviceContext::IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) {
  CallScope scope(state_);
  pipeline_->topology = topology;
}

void ID3D11DeviceContext::PSSetShaderResources(UINT slot, UINT count, ID3D11ShaderResourceView* const* views) {
  CallScope scope(state_);
  if (slot != 0 || count == 0) return;
  Rebind(pipeline_->resource, views != nullptr ? views[0] : nullptr);
}

void ID3D11DeviceContext::PSSetSamplers(UINT slot, UINT count, ID3D11SamplerState* const* samplers) {
  CallScope scope(state_);
  if (slot != 0 || count == 0) return;
  Rebind(pipeline_->sampler, samplers != nullptr ? samplers[0] : nullptr);
}

namespace {

// A vertex after the viewport transform: its screen position exactly (for the sampler's mapping)
// and snapped to 1/256 pixel (for coverage), with its texture coordinate.
struct Vertex {
  double sx, sy;
  int64_t x, y;
  double u, v;
};

// Where a pixel column (or row) samples the source: the texel pair and the 8-bit weight of the
// second one for bilinear filtering, or the one texel for point sampling.
struct Tap {
  int first;
  int second;
  int weight;  // of `second`, 0..255 (of 256)
};

// The texture coordinate along one screen axis as an affine function of the position, fixed by two
// points on it: u(p) = u_a + (p - p_a) / (p_b - p_a) * (u_b - u_a).
struct AxisMap {
  double p_a, p_b, u_a, u_b;
  double At(double p) const { return (p - p_a) / (p_b - p_a) * (u_b - u_a) + u_a; }
};

// The mapping along x (or y) of a triangle whose texture coordinate along that axis depends on that
// screen axis only; false when it does not (a rotated or sheared mapping, which this device does
// not sample).
bool MapAxis(const Vertex* v[3], bool along_x, AxisMap* map) {
  auto pos = [&](const Vertex* t) { return along_x ? t->sx : t->sy; };
  auto tex = [&](const Vertex* t) { return along_x ? t->u : t->v; };
  int a = 0, b = 1;
  double best = -1;
  for (int i = 0; i < 3; ++i) {
    for (int j = i + 1; j < 3; ++j) {
      double d = std::fabs(pos(v[i]) - pos(v[j]));
      if (d > best) best = d, a = i, b = j;
    }
  }
  if (!(best > 0)) return false;
  *map = AxisMap{pos(v[a]), pos(v[b]), tex(v[a]), tex(v[b])};
  for (int i = 0; i < 3; ++i) {
    if (std::fabs(map->At(pos(v[i])) - tex(v[i])) > 1e-6) return false;
  }
  return true;
}

// What a run of taps amounts to, so that spans can skip the general filter.
enum class TapRun {
  kUnit,     // each pixel takes one texel, unweighted, the next texel for the next pixel
  kHalving,  // each pixel is the even mean of a texel pair, the next pair for the next pixel
  kOther,    // anything else
};

// Fills one tap per pixel from `origin` on and tells what the run amounts to.
TapRun Taps(std::vector<Tap>* taps, int count, int origin, const AxisMap& map, int texels,
          D3D11_TEXTURE_ADDRESS_MODE mode, bool point) {
  auto address = [&](int i) {
    if (mode == D3D11_TEXTURE_ADDRESS_WRAP) return ((i % texels) + texels) % texels;
    return std::clamp(i, 0, texels - 1);
  };
  constexpr int kOne = 1 << kWeightBits;
  taps->resize(static_cast<size_t>(std::max(count, 0)));
  for (int k = 0; k < count; ++k) {
    double coord = map.At(origin + k + 0.5) * texels;
    // Coordinates far outside the texture address the same texels as the nearest int-sized ones.
    coord = std::clamp(coord, -1e9, 1e9);
    if (point) {
      int i = address(static_cast<int>(std::floor(coord)));
      (*taps)[k] = Tap{i, i, 0};
      continue;
    }
    double t = coord - 0.5;
    double fl = std::floor(t);
    int f = static_cast<int>(std::lround((t - fl) * kOne));
    int base = static_cast<int>(fl);
    if (f == kOne) {
      ++base;
      f = 0;
    }
    (*taps)[k] = Tap{address(base), address(base + 1), f};
  }
  if (point) return TapRun::kOther;
  bool halving = true, unit = true;
  for (int k = 0; k < count && (halving || unit); ++k) {
    const Tap& t = (*taps)[k];
    const bool follows = k == 0 || t.first == (*taps)[k - 1].first + 1;
    unit = unit && t.weight == 0 && follows;
    halving = halving && t.weight == kOne / 2 && t.second == t.first + 1 &&
              (k == 0 || t.first == (*taps)[k - 1].first + 2);
  }
  return unit ? TapRun::kUnit : halving ? TapRun::kHalving : TapRun::kOther;
}

bool IsTopLeft(const Vertex& a, const Vertex& b) {
  int64_t dx = b.x - a.x;
  int64_t dy = b.y - a.y;
  return (dy == 0 && dx > 0) || dy < 0;
}

int64_t Edge(const Vertex& a, const Vertex& b, int64_t px, int64_t py) {
  return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
}

int64_t FloorDiv(int64_t n, int64_t d) {
  int64_t q = n / d;
  return (n % d != 0 && ((n < 0) != (d < 0))) ? q - 1 : q;
}
int64_t CeilDiv(int64_t n, int64_t d) { return -FloorDiv(-n, d); }

constexpr int64_t kOnePixel = int64_t{1} << kSubPixelBits;

// Narrows [*lo, *hi] (pixel columns of row `py`, a pixel centre in 1/256 pixel) to the pixels the
// edge a -> b covers: edge value above 0, or 0 on a top or left edge.
void ClipToEdge(const Vertex& a, const Vertex& b, bool top_left, int64_t py, int64_t* lo, int64_t* hi) {
  // Edge(px) = K - D * px; covered when D * px <= K - t.
  const int64_t d = b.y - a.y;
  const int64_t k = (b.x - a.x) * (py - a.y) + d * a.x;
  const int64_t m = k - (top_left ? 0 : 1);
  if (d == 0) {
    if (m < 0) *hi = *lo - 1;
    return;
  }
  if (d > 0) {
    // px <= floor(m / d), px = x * 256 + 128.
    *hi = std::min(*hi, FloorDiv(FloorDiv(m, d) - kOnePixel / 2, kOnePixel));
  } else {
    *lo = std::max(*lo, CeilDiv(CeilDiv(m, d) - kOnePixel / 2, kOnePixel));
  }
}

// The bilinear filter in two passes over 16-bit lanes. The vertical pass weights two source rows
// into `out`, each lane a * (256 - fy) + b * fy (at most 65280) stored less 32768, so that it fits a
// signed lane; the horizontal pass weights two such lanes per channel and adds back the bias. Every
// product and sum is exact, so the result equals the one-step four-tap filter.
constexpr uint16_t kLaneBias = 0x8000;

void VerticalPass(const uint8_t* a, const uint8_t* b, size_t bytes, int fy, uint16_t* out) {
  const uint16_t wb = static_cast<uint16_t>(fy);
  const uint16_t wa = static_cast<uint16_t>((1 << kWeightBits) - fy);
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint16_t>(a[i] * wa + b[i] * wb) ^ kLaneBias;
}

void HorizontalPass(const uint16_t* lanes, const Tap* taps, size_t n, uint8_t* out) {
  // Sum of both weights is 256: the bias comes back as 32768 * 256; then round and drop 16 bits.
  constexpr int32_t kUnbias = (1 << 15) << kWeightBits;
  constexpr int32_t kHalf = 1 << (2 * kWeightBits - 1);
#if defined(__SSE2__)
  const __m128i add = _mm_set1_epi32(kUnbias + kHalf);
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    __m128i r[2];
    for (int k = 0; k < 2; ++k) {
      const Tap& t = taps[i + k];
      __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(lanes + t.first * 4));
      __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(lanes + t.second * 4));
      __m128i w = _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(t.weight) << 16) |
                                                      static_cast<uint32_t>((1 << kWeightBits) - t.weight)));
      r[k] = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(p, q), w), add), 2 * kWeightBits);
    }
    __m128i packed = _mm_packs_epi32(r[0], r[1]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i * 4), _mm_packus_epi16(packed, packed));
  }
  for (; i < n; ++i) {
#else
  for (size_t i = 0; i < n; ++i) {
#endif
    const Tap& t = taps[i];
    const uint16_t* p = lanes + t.first * 4;
    const uint16_t* q = lanes + t.second * 4;
    const int32_t fx = t.weight, gx = (1 << kWeightBits) - fx;
    for (int c = 0; c < 4; ++c) {
      const int32_t sp = static_cast<int16_t>(p[c]), sq = static_cast<int16_t>(q[c]);
      out[i * 4 + c] = static_cast<uint8_t>((sp * gx + sq * fx + kUnbias + kHalf) >> (2 * kWeightBits));
    }
  }
}

// The halving filter: each output texel the rounded mean of a 2x2 block, (sum + 2) / 4, which is
// what the bilinear filter gives for weights of one half on both axes.
void BoxPass(const uint8_t* r0, const uint8_t* r1, size_t n, uint8_t* out) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i two = _mm_set1_epi16(2);
  auto pair_sums = [&](const uint8_t* a, const uint8_t* b) {
    // Four source texels of each row in, two output texels (16-bit lanes) out.
    __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero));
    __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero));
    __m128i sum = _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
    return _mm_srli_epi16(_mm_add_epi16(sum, two), 2);
  };
  for (; i + 4 <= n; i += 4) {
    __m128i first = pair_sums(r0 + i * 8, r1 + i * 8);
    __m128i second = pair_sums(r0 + i * 8 + 16, r1 + i * 8 + 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), _mm_packus_epi16(first, second));
  }
#endif
  for (; i < n; ++i) {
    for (int c = 0; c < 4; ++c) {
      const size_t a = i * 8 + static_cast<size_t>(c);
      out[i * 4 + c] = static_cast<uint8_t>((r0[a] + r0[a + 4] + r1[a] + r1[a + 4] + 2) >> 2);
    }
  }
}

// Premultiplied over: each channel s + d * (255 - source alpha) / 255, rounded to nearest (the
// division as (t + (t >> 8)) >> 8 with t = x + 128, exact for every product of two bytes), capped at
// 255.
void BlendOver(const uint8_t* src, uint8_t* dst, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i full = _mm_set1_epi16(255);
  const __m128i half = _mm_set1_epi16(128);
  auto over = [&](__m128i s, __m128i d) {
    // Two pixels in 16-bit lanes; spread each pixel's alpha over its four lanes.
    __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(s, 0xFF), 0xFF);
    __m128i t = _mm_add_epi16(_mm_mullo_epi16(d, _mm_sub_epi16(full, alpha)), half);
    __m128i scaled = _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
    return _mm_add_epi16(s, scaled);
  };
  for (; i + 4 <= n; i += 4) {
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i * 4));
    __m128i lo = over(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero));
    __m128i hi = over(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(d, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), _mm_packus_epi16(lo, hi));
  }
#endif
  for (; i < n; ++i) {
    const int inv = 255 - src[i * 4 + 3];
    for (int c = 0; c < 4; ++c) {
      uint8_t& d = dst[i * 4 + c];
      d = static_cast<uint8_t>(std::min(255, src[i * 4 + c] + (d * inv + 127) / 255));
    }
  }
}

// Draws one horizontal span of pixels [x0, x1] in row y: filtered texels, written or blended
// (premultiplied over, (d * (255 - a) + 127) / 255 rounding) into the target.
struct SpanShader {
  const ID3D11Texture2D* src;
  ID3D11Texture2D* dst;
  const std::vector<Tap>* cols;
  const std::vector<Tap>* rows;
  int64_t clip_l, clip_t;
  bool point;
  TapRun run;  // what the column taps amount to
  bool clamped;  // the columns' address mode clamps
  bool blend;
  std::vector<uint16_t>* vertical;  // scratch: one row of vertically weighted texels
  std::vector<uint8_t>* shaded;     // scratch: the span's filtered texels

  void Run(int64_t y, int64_t x0, int64_t x1) const {
    const Tap& ty = (*rows)[static_cast<size_t>(y - clip_t)];
    const Tap* tx = cols->data() + (x0 - clip_l);
    const size_t n = static_cast<size_t>(x1 - x0 + 1);
    uint8_t* out = dst->bits_ + static_cast<size_t>(y) * dst->row_pitch_ + x0 * 4;
    uint8_t* s = blend ? shaded->data() : out;
    const uint8_t* filtered = s;  // what is blended: the filtered texels, or the source row itself
    const uint8_t* r0 = src->bits_ + static_cast<size_t>(ty.first) * src->row_pitch_;
    if (point) {
      for (size_t i = 0; i < n; ++i) std::memcpy(s + i * 4, r0 + tx[i].first * 4, 4);
    } else if (run == TapRun::kUnit && ty.weight == 0) {
      // One texel per pixel: the row as it stands.
      if (blend) {
        filtered = r0 + tx[0].first * 4;
      } else {
        std::memcpy(s, r0 + tx[0].first * 4, n * 4);
      }
    } else if (run == TapRun::kHalving && ty.weight == (1 << kWeightBits) / 2 && ty.second == ty.first + 1) {
      BoxPass(r0 + tx[0].first * 4, src->bits_ + static_cast<size_t>(ty.second) * src->row_pitch_ + tx[0].first * 4,
              n, s);
    } else {
      // Rows first, then columns: the integer weights make the order immaterial. Clamped taps
      // follow the screen monotonically, so the span's ends bound the texels it reads.
      int lo = 0, hi = static_cast<int>(src->desc_.Width) - 1;
      if (clamped) {
        lo = std::min({tx[0].first, tx[n - 1].first});
        hi = std::max({tx[0].second, tx[n - 1].second});
      }
      const uint8_t* r1 = src->bits_ + static_cast<size_t>(ty.second) * src->row_pitch_;
      VerticalPass(r0 + lo * 4, r1 + lo * 4, static_cast<size_t>(hi - lo + 1) * 4, ty.weight, vertical->data());
      HorizontalPass(vertical->data() - static_cast<ptrdiff_t>(lo) * 4, tx, n, s);
    }
    if (blend) BlendOver(filtered, out, n);
  }
};

// Fetches the vertices of a draw; false (with a message) when the bound state cannot supply them.
bool FetchVertices(DeviceState* state, const ID3D11DeviceContext::Pipeline& p, UINT vertex_count, UINT start,
                   std::vector<Vertex>* verts) {
  const D3D11_VIEWPORT& vp = p.viewport;
  auto place = [&](double ndc_x, double ndc_y, double u, double v) {
    double sx = (ndc_x + 1) * 0.5 * vp.Width + vp.TopLeftX;
    double sy = (1 - ndc_y) * 0.5 * vp.Height + vp.TopLeftY;
    verts->push_back(Vertex{sx, sy, std::llround(sx * kOnePixel), std::llround(sy * kOnePixel), u, v});
  };
  if (p.vs->role_ == WINGFX_VS_QUAD_FROM_VERTEX_ID) {
    for (UINT k = 0; k < vertex_count; ++k) {
      UINT i = start + k;
      double u = static_cast<double>(i & 1u);
      double v = static_cast<double>(i >> 1);
      place(2 * u - 1, 1 - 2 * v, u, v);
    }
    return true;
  }
  if (p.vertices == nullptr || p.layout == nullptr || p.stride == 0) {
    state->Message("Draw: dropped, the vertex shader reads vertex buffers, none bound");
    return false;
  }
  const std::vector<uint8_t>& bytes = p.vertices->bytes_;
  const size_t need = std::max<size_t>(p.layout->position_offset_ + 8, p.layout->texcoord_offset_ + 8);
  for (UINT k = 0; k < vertex_count; ++k) {
    const size_t at = p.offset + static_cast<size_t>(start + k) * p.stride;
    if (at > bytes.size() || bytes.size() - at < need) {
      state->Message("Draw: dropped, vertices past the end of the vertex buffer");
      return false;
    }
    float pos[2], tex[2];
    std::memcpy(pos, bytes.data() + at + p.layout->position_offset_, sizeof pos);
    std::memcpy(tex, bytes.data() + at + p.layout->texcoord_offset_, sizeof tex);
    if (!std::isfinite(pos[0]) || !std::isfinite(pos[1]) || !std::isfinite(tex[0]) || !std::isfinite(tex[1]) ||
        std::fabs(pos[0]) > 1e4f || std::fabs(pos[1]) > 1e4f) {
      state->Message("Draw: dropped, a vertex outside the guard band");
      return false;
    }
    place(pos[0], pos[1], tex[0], tex[1]);
  }
  return true;
}

}  // namespace

void ID3D11DeviceContext::IASetVertexBuffers(UINT slot, UINT count, ID3D11Buffer* const* buffers, const UINT* strides,
                                             const UINT* offsets) {
  CallScope scope(state_);
  if (slot != 0 || count == 0) return;
  Rebind(pipeline_->vertices, buffers != nullptr ? buffers[0] : nullptr);
  pipeline_->stride = strides != nullptr ? strides[0] : 0;
  pipeline_->offset = offsets != nullptr ? offsets[0] : 0;
}

void ID3D11DeviceContext::Draw(UINT vertex_count, UINT start) {
  CallScope scope(state_);
  Pipeline& p = *pipeline_;
  const char* problem = nullptr;
  if (p.target == nullptr) problem = "no render target bound";
  else if (p.vs == nullptr || p.ps == nullptr) problem = "no shaders bound";
  else if (!p.has_viewport) problem = "no viewport set";
  else if (p.topology != D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP && p.topology != D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST)
    problem = "unsupported topology";
  else if (p.resource == nullptr || p.sampler == nullptr) problem = "no texture or sampler bound at slot 0";
  else if (p.resource->texture_ == p.target->texture_) problem = "the texture is both read and drawn";
  if (problem != nullptr) {
    state_->Message(std::string("Draw: dropped, ") + problem);
    return;
  }
  if (state_->removed.load()) return;
  ID3D11Texture2D& dst = *p.target->texture_;
  const ID3D11Texture2D& src = *p.resource->texture_;
  const D3D11_VIEWPORT& vp = p.viewport;

  std::vector<Vertex> verts;
  if (!FetchVertices(state_, p, vertex_count, start, &verts)) return;
  // Pixels are written where the render target, the viewport and the scissor rectangle all allow.
  int64_t clip_l = std::max<int64_t>(0, static_cast<int64_t>(std::floor(vp.TopLeftX)));
  int64_t clip_t = std::max<int64_t>(0, static_cast<int64_t>(std::floor(vp.TopLeftY)));
  int64_t clip_r = std::min<int64_t>(dst.desc_.Width, static_cast<int64_t>(std::ceil(vp.TopLeftX + vp.Width)));
  int64_t clip_b = std::min<int64_t>(dst.desc_.Height, static_cast<int64_t>(std::ceil(vp.TopLeftY + vp.Height)));
  if (p.rasterizer != nullptr && p.rasterizer->desc_.ScissorEnable) {
    if (!p.has_scissor) return;
    clip_l = std::max<int64_t>(clip_l, p.scissor.left);
    clip_t = std::max<int64_t>(clip_t, p.scissor.top);
    clip_r = std::min<int64_t>(clip_r, p.scissor.right);
    clip_b = std::min<int64_t>(clip_b, p.scissor.bottom);
  }
  if (clip_r <= clip_l || clip_b <= clip_t) return;
  const bool blend = p.blend != nullptr && p.blend->desc_.RenderTarget[0].BlendEnable;
  // The sample-plus-colour role adds the vertices' colour, which is 0 for generated vertices.
  const bool point = p.sampler->desc_.Filter == D3D11_FILTER_MIN_MAG_MIP_POINT;

  // Triangles are set up first, then drawn row by row, so that a row's texels are read once while
  // they are in cache even when several triangles share the row.
  struct Setup {
    Vertex a, b, c;
    bool tl0, tl1, tl2;
    int64_t min_x, max_x, min_y, max_y;
    std::vector<Tap> cols, rows;
    TapRun run;
  };
  std::vector<Setup> setups;
  auto setup = [&](Vertex a, Vertex b, Vertex c) {
    int64_t area = Edge(a, b, c.x, c.y);
    if (area == 0) return true;
    if (area < 0) std::swap(b, c);
    const Vertex* tri[3] = {&a, &b, &c};
    AxisMap map_x{}, map_y{};
    if (!MapAxis(tri, true, &map_x) || !MapAxis(tri, false, &map_y)) {
      state_->Message("Draw: dropped, texture coordinates not aligned with the screen axes");
      return false;
    }
    Setup t{a, b, c, IsTopLeft(b, c), IsTopLeft(c, a), IsTopLeft(a, b),
            std::max(clip_l, std::min({a.x, b.x, c.x}) / kOnePixel),
            std::min(clip_r - 1, (std::max({a.x, b.x, c.x}) + kOnePixel - 1) / kOnePixel),
            std::max(clip_t, std::min({a.y, b.y, c.y}) / kOnePixel),
            std::min(clip_b - 1, (std::max({a.y, b.y, c.y}) + kOnePixel - 1) / kOnePixel), {}, {}, TapRun::kOther};
    if (t.min_x > t.max_x || t.min_y > t.max_y) return true;
    t.run = Taps(&t.cols, static_cast<int>(clip_r - clip_l), static_cast<int>(clip_l), map_x, static_cast<int>(src.desc_.Width),
         p.sampler->desc_.AddressU, point);
    (void)Taps(&t.rows, static_cast<int>(clip_b - clip_t), static_cast<int>(clip_t), map_y,
         static_cast<int>(src.desc_.Height), p.sampler->desc_.AddressV, point);
    setups.push_back(std::move(t));
    return true;
  };
  const size_t step = p.topology == D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP ? 1 : 3;
  for (size_t k = 0; k + 2 < verts.size(); k += step) {
    if (!setup(verts[k], verts[k + 1], verts[k + 2])) return;
  }
  if (setups.empty()) return;
  int64_t first_row = setups[0].min_y, last_row = setups[0].max_y;
  for (const Setup& t : setups) {
    first_row = std::min(first_row, t.min_y);
    last_row = std::max(last_row, t.max_y);
  }
  std::vector<uint16_t> vertical(static_cast<size_t>(src.desc_.Width) * 4);
  std::vector<uint8_t> shaded(blend ? static_cast<size_t>(clip_r - clip_l) * 4 : 0);
  const bool clamped = p.sampler->desc_.AddressU == D3D11_TEXTURE_ADDRESS_CLAMP;
  for (int64_t y = first_row; y <= last_row; ++y) {
    const int64_t py = y * kOnePixel + kOnePixel / 2;
    for (const Setup& t : setups) {
      if (y < t.min_y || y > t.max_y) continue;
      int64_t lo = t.min_x, hi = t.max_x;
      ClipToEdge(t.b, t.c, t.tl0, py, &lo, &hi);
      ClipToEdge(t.c, t.a, t.tl1, py, &lo, &hi);
      ClipToEdge(t.a, t.b, t.tl2, py, &lo, &hi);
      if (lo > hi) continue;
      SpanShader shader{&src, &dst, &t.cols, &t.rows, clip_l, clip_t, point, t.run, clamped, blend, &vertical, &shaded};
      shader.Run(y, lo, hi);
    }
  }
}

void ID3D11DeviceContext::Enter() { state_->protection.lock(); }
void ID3D11DeviceContext::Leave() { state_->protection.unlock(); }
BOOL ID3D11DeviceContext::SetMultithreadProtected(BOOL protect) { return state_->protected_.exchange(protect != 0); }
BOOL ID3D11DeviceContext::GetMultithreadProtected() { return state_->protected_.load(); }

// ---- C entry points --------------------------------------------------------------------------

extern "C" {

HRESULT wingfx_CreateDevice(ID3D11Device** device, ID3D11DeviceContext** context) {
  auto* made = new (std::nothrow) ID3D11Device;
  if (made == nullptr) return E_OUTOFMEMORY;
  if (context != nullptr) made->GetImmediateContext(context);
  if (device != nullptr) {
    *device = made;
  } else {
    made->Release();
  }
  return S_OK;
}

UINT wingfx_DeviceRelease(ID3D11Device* device) { return device != nullptr ? device->Release() : 0; }
UINT wingfx_ContextRelease(ID3D11DeviceContext* context) { return context != nullptr ? context->Release() : 0; }

int wingfx_ReadTexture(ID3D11Texture2D* texture, uint8_t* out, size_t out_size, int* width, int* height) {
  if (texture == nullptr) return -1;
  const UINT w = texture->desc_.Width;
  const UINT h = texture->desc_.Height;
  if (width != nullptr) *width = static_cast<int>(w);
  if (height != nullptr) *height = static_cast<int>(h);
  if (out == nullptr || out_size < static_cast<size_t>(w) * h * 4) return -1;
  for (UINT y = 0; y < h; ++y) {
    std::memcpy(out + static_cast<size_t>(y) * w * 4, texture->bits_ + static_cast<size_t>(y) * texture->row_pitch_,
                static_cast<size_t>(w) * 4);
  }
  return 0;
}

void wingfx_fail_next_creation(ID3D11Device* device, HRESULT result) {
  if (device != nullptr) device->state_->fail_next.store(result);
}

void wingfx_remove_device(ID3D11Device* device) {
  if (device != nullptr) device->state_->removed.store(true);
}

void wingfx_hook_next_context_call(ID3D11Device* device, void (*fn)(void*), void* arg) {
  if (device == nullptr) return;
  std::lock_guard<std::mutex> lock(device->state_->mu);
  device->state_->hook = fn;
  device->state_->hook_arg = arg;
}

int wingfx_concurrent_context_calls(ID3D11Device* device) {
  return device != nullptr ? device->state_->concurrent_calls.load() : 0;
}

int wingfx_debug_message_count(ID3D11Device* device) {
  if (device == nullptr) return 0;
  std::lock_guard<std::mutex> lock(device->state_->mu);
  return static_cast<int>(device->state_->messages.size());
}

size_t wingfx_last_debug_message(ID3D11Device* device, char* out, size_t out_size) {
  std::string last;
  if (device != nullptr) {
    std::lock_guard<std::mutex> lock(device->state_->mu);
    if (!device->state_->messages.empty()) last = device->state_->messages.back();
  }
  if (out != nullptr && out_size > 0) {
    size_t n = std::min(out_size - 1, last.size());
    std::memcpy(out, last.data(), n);
    out[n] = '\0';
  }
  return last.size();
}

long wingfx_live_objects(void) { return g_live_objects.load(); }

}  // extern "C"
