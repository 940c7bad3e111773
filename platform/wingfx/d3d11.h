// The software Direct3D 11 device of the stand-in, for C++ users.
//
// Objects are reference counted (AddRef/Release, each creation hands out one reference). A device
// has one immediate context. Like the real runtime, the context is not thread-safe unless
// multithread protection is switched on (ID3D11Multithread); a call that begins while another
// thread is inside one is counted (wingfx_concurrent_context_calls). Calls the runtime would refuse
// answer E_INVALIDARG, and calls it would drop do nothing; both record a debug message.
// Textures are B8G8R8A8_UNORM only; every texture's rows are 256-byte aligned, as a mapped
// staging texture shows. Draw runs a CPU rasteriser over the shader roles of wingfx.h; texture
// coordinates must follow the screen axes (no rotated mapping), else the draw is dropped. As on
// Windows, objects bound to the context hold a reference (and so keep their device alive) until
// they are unbound or ClearState runs.
#pragma once

#include "wingfx/wingfx.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#define DXGI_FORMAT_UNKNOWN 0u
#define DXGI_FORMAT_R32G32B32A32_FLOAT 2u
#define DXGI_FORMAT_R32G32B32_FLOAT 6u
#define DXGI_FORMAT_R32G32_FLOAT 16u
#define DXGI_FORMAT_B8G8R8A8_UNORM 87u

typedef UINT DXGI_FORMAT;

enum D3D11_USAGE : UINT {
  D3D11_USAGE_DEFAULT = 0,
  D3D11_USAGE_IMMUTABLE = 1,
  D3D11_USAGE_DYNAMIC = 2,
  D3D11_USAGE_STAGING = 3,
};

#define D3D11_BIND_VERTEX_BUFFER 0x1u
#define D3D11_BIND_SHADER_RESOURCE 0x8u
#define D3D11_BIND_RENDER_TARGET 0x20u
#define D3D11_CPU_ACCESS_WRITE 0x10000u
#define D3D11_CPU_ACCESS_READ 0x20000u

enum D3D11_MAP : UINT {
  D3D11_MAP_READ = 1,
  D3D11_MAP_WRITE = 2,
  D3D11_MAP_READ_WRITE = 3,
};

enum D3D11_FILTER : UINT {
  D3D11_FILTER_MIN_MAG_MIP_POINT = 0,
  D3D11_FILTER_MIN_MAG_MIP_LINEAR = 0x15,
};

enum D3D11_TEXTURE_ADDRESS_MODE : UINT {
  D3D11_TEXTURE_ADDRESS_WRAP = 1,
  D3D11_TEXTURE_ADDRESS_CLAMP = 3,
};

enum D3D11_PRIMITIVE_TOPOLOGY : UINT {
  D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED = 0,
  D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST = 4,
  D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP = 5,
};

enum D3D11_BLEND : UINT {
  D3D11_BLEND_ZERO = 1,
  D3D11_BLEND_ONE = 2,
  D3D11_BLEND_INV_SRC_ALPHA = 6,
};

enum D3D11_BLEND_OP : UINT { D3D11_BLEND_OP_ADD = 1 };

enum D3D11_SRV_DIMENSION : UINT { D3D11_SRV_DIMENSION_TEXTURE2D = 4 };
enum D3D11_RTV_DIMENSION : UINT { D3D11_RTV_DIMENSION_TEXTURE2D = 4 };
enum D3D11_INPUT_CLASSIFICATION : UINT { D3D11_INPUT_PER_VERTEX_DATA = 0 };
enum D3D11_COMPARISON_FUNC : UINT { D3D11_COMPARISON_NEVER = 1 };

struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
};

struct D3D11_TEXTURE2D_DESC {
  UINT Width;
  UINT Height;
  UINT MipLevels;
  UINT ArraySize;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
};

struct D3D11_BUFFER_DESC {
  UINT ByteWidth;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
  UINT StructureByteStride;
};

struct D3D11_SUBRESOURCE_DATA {
  const void* pSysMem;
  UINT SysMemPitch;
  UINT SysMemSlicePitch;
};

struct D3D11_BOX {
  UINT left;
  UINT top;
  UINT front;
  UINT right;
  UINT bottom;
  UINT back;
};

struct D3D11_MAPPED_SUBRESOURCE {
  void* pData;
  UINT RowPitch;
  UINT DepthPitch;
};

struct D3D11_VIEWPORT {
  float TopLeftX;
  float TopLeftY;
  float Width;
  float Height;
  float MinDepth;
  float MaxDepth;
};

typedef RECT D3D11_RECT;

struct D3D11_TEX2D_SRV {
  UINT MostDetailedMip;
  UINT MipLevels;
};

struct D3D11_SHADER_RESOURCE_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D11_SRV_DIMENSION ViewDimension;
  D3D11_TEX2D_SRV Texture2D;
};

struct D3D11_TEX2D_RTV {
  UINT MipSlice;
};

struct D3D11_RENDER_TARGET_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D11_RTV_DIMENSION ViewDimension;
  D3D11_TEX2D_RTV Texture2D;
};

struct D3D11_SAMPLER_DESC {
  D3D11_FILTER Filter;
  D3D11_TEXTURE_ADDRESS_MODE AddressU;
  D3D11_TEXTURE_ADDRESS_MODE AddressV;
  D3D11_TEXTURE_ADDRESS_MODE AddressW;
  float MipLODBias;
  UINT MaxAnisotropy;
  D3D11_COMPARISON_FUNC ComparisonFunc;
  float BorderColor[4];
  float MinLOD;
  float MaxLOD;
};

struct D3D11_RENDER_TARGET_BLEND_DESC {
  BOOL BlendEnable;
  D3D11_BLEND SrcBlend;
  D3D11_BLEND DestBlend;
  D3D11_BLEND_OP BlendOp;
  D3D11_BLEND SrcBlendAlpha;
  D3D11_BLEND DestBlendAlpha;
  D3D11_BLEND_OP BlendOpAlpha;
  BYTE RenderTargetWriteMask;
};

struct D3D11_BLEND_DESC {
  BOOL AlphaToCoverageEnable;
  BOOL IndependentBlendEnable;
  D3D11_RENDER_TARGET_BLEND_DESC RenderTarget[8];
};

#define D3D11_FILL_SOLID 3u
#define D3D11_CULL_NONE 1u

struct D3D11_RASTERIZER_DESC {
  UINT FillMode;
  UINT CullMode;
  BOOL FrontCounterClockwise;
  int DepthBias;
  float DepthBiasClamp;
  float SlopeScaledDepthBias;
  BOOL DepthClipEnable;
  BOOL ScissorEnable;
  BOOL MultisampleEnable;
  BOOL AntialiasedLineEnable;
};

struct D3D11_INPUT_ELEMENT_DESC {
  const char* SemanticName;
  UINT SemanticIndex;
  DXGI_FORMAT Format;
  UINT InputSlot;
  UINT AlignedByteOffset;
  D3D11_INPUT_CLASSIFICATION InputSlotClass;
  UINT InstanceDataStepRate;
};

// Every object of the runtime: counted; the count of live ones is wingfx_live_objects().
struct IUnknown {
  IUnknown();
  IUnknown(const IUnknown&) = delete;
  IUnknown& operator=(const IUnknown&) = delete;
  virtual UINT AddRef();
  virtual UINT Release();
  // Internal: the references held now (exact only while no other thread adds or drops one).
  UINT RefCount() const { return refs_.load(); }

 protected:
  virtual ~IUnknown();

 private:
  std::atomic<UINT> refs_{1};
};

struct ID3D11Device;

struct ID3D11DeviceChild : IUnknown {
  // The device that made this object; no reference is added (the child keeps one itself).
  void GetDevice(ID3D11Device** device);
  ID3D11Device* device_ = nullptr;

 protected:
  explicit ID3D11DeviceChild(ID3D11Device* device, bool hold_device = true);
  ~ID3D11DeviceChild() override;
  bool holds_device_;
};

struct ID3D11Resource : ID3D11DeviceChild {
  using ID3D11DeviceChild::ID3D11DeviceChild;
};

struct ID3D11Texture2D : ID3D11Resource {
  void GetDesc(D3D11_TEXTURE2D_DESC* desc) const { *desc = desc_; }

  // Internal state of the stand-in.
  ID3D11Texture2D(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc, UINT row_pitch, uint8_t* bits);
  ~ID3D11Texture2D() override;
  D3D11_TEXTURE2D_DESC desc_;
  UINT row_pitch_;
  uint8_t* bits_;
  std::shared_ptr<const void> shared_;  // set when bits_ belong to it (read-only); else bits_ are owned
  bool mapped_ = false;
};

// A vertex buffer; its initial data is its only content.
struct ID3D11Buffer : ID3D11Resource {
  ID3D11Buffer(ID3D11Device* device, const D3D11_BUFFER_DESC& desc) : ID3D11Resource(device), desc_(desc) {}
  D3D11_BUFFER_DESC desc_;
  std::vector<uint8_t> bytes_;
};

struct ID3D11ShaderResourceView : ID3D11DeviceChild {
  ID3D11ShaderResourceView(ID3D11Device* device, ID3D11Texture2D* texture);
  ~ID3D11ShaderResourceView() override;
  ID3D11Texture2D* texture_;
};

struct ID3D11RenderTargetView : ID3D11DeviceChild {
  ID3D11RenderTargetView(ID3D11Device* device, ID3D11Texture2D* texture);
  ~ID3D11RenderTargetView() override;
  ID3D11Texture2D* texture_;
};

struct ID3D11VertexShader : ID3D11DeviceChild {
  ID3D11VertexShader(ID3D11Device* device, UINT role) : ID3D11DeviceChild(device), role_(role) {}
  UINT role_;
};

struct ID3D11PixelShader : ID3D11DeviceChild {
  ID3D11PixelShader(ID3D11Device* device, UINT role) : ID3D11DeviceChild(device), role_(role) {}
  UINT role_;
};

// Where the pass-through vertex shader finds a vertex's position (float x, y) and texture
// coordinate (float u, v): the "POSITION" and "TEXCOORD" elements.
struct ID3D11InputLayout : ID3D11DeviceChild {
  ID3D11InputLayout(ID3D11Device* device, UINT elements, UINT position_offset, UINT texcoord_offset)
      : ID3D11DeviceChild(device),
        elements_(elements),
        position_offset_(position_offset),
        texcoord_offset_(texcoord_offset) {}
  UINT elements_;
  UINT position_offset_;
  UINT texcoord_offset_;
};

struct ID3D11SamplerState : ID3D11DeviceChild {
  ID3D11SamplerState(ID3D11Device* device, const D3D11_SAMPLER_DESC& desc)
      : ID3D11DeviceChild(device), desc_(desc) {}
  D3D11_SAMPLER_DESC desc_;
};

struct ID3D11BlendState : ID3D11DeviceChild {
  ID3D11BlendState(ID3D11Device* device, const D3D11_BLEND_DESC& desc)
      : ID3D11DeviceChild(device), desc_(desc) {}
  D3D11_BLEND_DESC desc_;
};

struct ID3D11RasterizerState : ID3D11DeviceChild {
  ID3D11RasterizerState(ID3D11Device* device, const D3D11_RASTERIZER_DESC& desc)
      : ID3D11DeviceChild(device), desc_(desc) {}
  D3D11_RASTERIZER_DESC desc_;
};

struct ID3D11DeviceContext;
struct DeviceState;

struct ID3D11Device : IUnknown {
  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                          ID3D11Texture2D** texture);
  // A null description views the whole texture in its own format.
  HRESULT CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                   ID3D11ShaderResourceView** view);
  HRESULT CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                 ID3D11RenderTargetView** view);
  // The byte code is a WINGFX_SHADER_ROLE_DESC.
  HRESULT CreateVertexShader(const void* code, size_t length, void* linkage, ID3D11VertexShader** shader);
  HRESULT CreatePixelShader(const void* code, size_t length, void* linkage, ID3D11PixelShader** shader);
  HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* code,
                            size_t length, ID3D11InputLayout** layout);
  // Default-usage vertex buffers only.
  HRESULT CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial, ID3D11Buffer** buffer);
  HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** sampler);
  HRESULT CreateBlendState(const D3D11_BLEND_DESC* desc, ID3D11BlendState** blend);
  HRESULT CreateRasterizerState(const D3D11_RASTERIZER_DESC* desc, ID3D11RasterizerState** state);
  void GetImmediateContext(ID3D11DeviceContext** context);
  HRESULT GetDeviceRemovedReason();

  // Internal state of the stand-in.
  ID3D11Device();
  ~ID3D11Device() override;
  DeviceState* state_;
  ID3D11DeviceContext* context_;  // owned; its references count towards the device's
  friend struct ID3D11DeviceContext;
};

// The multithread protection of a device's immediate context. Enter and Leave form a re-entrant
// lock that protected context calls also take, so a sequence of calls can be made atomic.
struct ID3D11Multithread {
  virtual void Enter() = 0;
  virtual void Leave() = 0;
  virtual BOOL SetMultithreadProtected(BOOL protect) = 0;
  virtual BOOL GetMultithreadProtected() = 0;

 protected:
  ~ID3D11Multithread() = default;
};

struct ID3D11DeviceContext : ID3D11DeviceChild, ID3D11Multithread {
  void CopySubresourceRegion(ID3D11Resource* dst, UINT dst_sub, UINT dst_x, UINT dst_y, UINT dst_z,
                             ID3D11Resource* src, UINT src_sub, const D3D11_BOX* box);
  void CopyResource(ID3D11Resource* dst, ID3D11Resource* src);
  HRESULT Map(ID3D11Resource* resource, UINT sub, D3D11_MAP type, UINT flags, D3D11_MAPPED_SUBRESOURCE* mapped);
  void Unmap(ID3D11Resource* resource, UINT sub);
  void ClearRenderTargetView(ID3D11RenderTargetView* view, const float color[4]);
  void OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views, void* depth);
  void OMSetBlendState(ID3D11BlendState* state, const float factor[4], UINT mask);
  void RSSetState(ID3D11RasterizerState* state);
  void RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports);
  void RSSetScissorRects(UINT count, const D3D11_RECT* rects);
  void VSSetShader(ID3D11VertexShader* shader, void* const* classes, UINT count);
  void PSSetShader(ID3D11PixelShader* shader, void* const* classes, UINT count);
  void IASetInputLayout(ID3D11InputLayout* layout);
  void IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology);
  // Slot 0 only.
  void IASetVertexBuffers(UINT slot, UINT count, ID3D11Buffer* const* buffers, const UINT* strides,
                          const UINT* offsets);
  void PSSetShaderResources(UINT slot, UINT count, ID3D11ShaderResourceView* const* views);
  void PSSetSamplers(UINT slot, UINT count, ID3D11SamplerState* const* samplers);
  void Draw(UINT vertex_count, UINT start);
  // Unbinds everything.
  void ClearState();
  void Flush() {}

  void Enter() override;
  void Leave() override;
  BOOL SetMultithreadProtected(BOOL protect) override;
  BOOL GetMultithreadProtected() override;

  // The immediate context shares its device's reference count.
  UINT AddRef() override;
  UINT Release() override;

  // Internal state of the stand-in.
  explicit ID3D11DeviceContext(ID3D11Device* device);
  ~ID3D11DeviceContext() override;
  DeviceState* state_;
  struct Pipeline;
  Pipeline* pipeline_;
};

namespace wingfx {
// A texture for the capture runtime's surfaces: never subject to wingfx_fail_next_creation, but
// refused on a removed device.
HRESULT CreateSurfaceTexture(ID3D11Device* device, UINT width, UINT height, const uint32_t* pixels,
                             ID3D11Texture2D** texture);
// A surface texture that shows `pixels` (width x height, tightly packed) without copying them, kept
// alive by the texture; S_FALSE (and no texture) when the rows lack the device's row alignment.
// The texture is read-only: copies into it are dropped.
HRESULT ShareSurfaceTexture(ID3D11Device* device, UINT width, UINT height,
                            std::shared_ptr<const std::vector<uint32_t>> pixels, ID3D11Texture2D** texture);
// Writes `content` (width x height, tightly packed) at the texture's top-left, clipped to it, and
// blanks the rest. DXGI_ERROR_DEVICE_REMOVED on a removed device.
HRESULT FillSurfaceTexture(ID3D11Texture2D* texture, const uint32_t* content, int width, int height);
}  // namespace wingfx
