/* The simulated Windows graphics of this machine: a desktop of monitors and windows, the User32 and
 * GDI calls the capture library makes, a software Direct3D 11 device and a graphics-capture
 * runtime. Everything works on real BGRA pixels held in memory.
 *
 * This header is plain C so a C host can build a desktop and hand the capture library its device.
 * Handles (HWND, HMONITOR) are numbers above 2^32, so code that keeps only 32 bits of one breaks.
 * Direct3D objects are opaque here; C++ code reaches their operations through wingfx/d3d11.h.
 *
 * Thread use: every function may be called from any thread. Driver calls (wingfx_*) that change
 * the desktop post frames to started capture sessions; their handlers run on each frame pool's own
 * delivery thread, and wingfx_flush waits until every handler posted so far has run. */
#ifndef WINGFX_WINGFX_H_
#define WINGFX_WINGFX_H_

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t BOOL;
typedef int32_t LONG;
typedef uint32_t UINT;
typedef uint32_t DWORD;
typedef int32_t HRESULT;
typedef uint8_t BYTE;

typedef struct wingfx_window_tag* HWND;
typedef struct wingfx_monitor_tag* HMONITOR;
typedef struct wingfx_region_tag* HRGN;
typedef struct wingfx_dc_tag* HDC;
typedef struct wingfx_gdiobj_tag* HGDIOBJ;
typedef struct wingfx_gdiobj_tag* HBITMAP;
typedef struct wingfx_handle_tag* HANDLE;
typedef struct wingfx_key_tag* HKEY;
typedef struct wingfx_module_tag* HMODULE;
typedef void (*FARPROC)(void);

#ifdef __cplusplus
struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11Texture2D;
#else
typedef struct ID3D11Device ID3D11Device;
typedef struct ID3D11DeviceContext ID3D11DeviceContext;
typedef struct ID3D11Texture2D ID3D11Texture2D;
#endif

typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT;

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT;

/* Result codes. */
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_FAIL ((HRESULT)0x80004005u)
#define E_INVALIDARG ((HRESULT)0x80070057u)
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define DXGI_ERROR_DEVICE_REMOVED ((HRESULT)0x887A0005u)
#define DXGI_ERROR_ACCESS_LOST ((HRESULT)0x887A0026u)
#define DXGI_ERROR_WAIT_TIMEOUT ((HRESULT)0x887A0027u)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)

/* ---- User32 ---------------------------------------------------------------------------------- */

#define SW_SHOWNORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_MINIMIZE 6
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define WS_VISIBLE 0x10000000L
#define WS_EX_TOPMOST 0x00000008L
#define LOGPIXELSX 88
#define LOGPIXELSY 90
#define PW_CLIENTONLY 0x1u
#define PW_RENDERFULLCONTENT 0x2u

typedef struct tagWINDOWPLACEMENT {
  UINT length;
  UINT flags;
  UINT showCmd;
  POINT ptMinPosition;
  POINT ptMaxPosition;
  RECT rcNormalPosition;
} WINDOWPLACEMENT;

typedef struct tagMONITORINFO {
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
} MONITORINFO;

BOOL GetWindowRect(HWND window, RECT* rect);
BOOL GetClientRect(HWND window, RECT* rect);
BOOL ClientToScreen(HWND window, POINT* point);
BOOL GetWindowPlacement(HWND window, WINDOWPLACEMENT* placement);
LONG GetWindowLongW(HWND window, int index);
BOOL IsWindow(HWND window);
typedef intptr_t LPARAM;
typedef BOOL (*WNDENUMPROC)(HWND window, LPARAM param);
/* Every top-level window (shown or not) in stacking order, topmost first; stops when the callback
 * answers 0. Runs the callback with no desktop lock held. */
BOOL EnumWindows(WNDENUMPROC callback, LPARAM param);
/* The class name as wide characters, cut to count - 1 and terminated; its length, 0 on failure. */
int GetClassNameW(HWND window, wchar_t* name, int count);
int lstrcmpW(const wchar_t* a, const wchar_t* b);
/* The window last made foreground by wingfx_set_foreground, or null (none, or closed). */
HWND GetForegroundWindow(void);
BOOL OffsetRect(RECT* rect, int dx, int dy);
/* The common part of a and b; an empty rectangle (and 0) when they do not overlap. */
BOOL IntersectRect(RECT* out, const RECT* a, const RECT* b);
BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info);
BOOL PrintWindow(HWND window, HDC dc, UINT flags);
HMODULE GetModuleHandleW(const wchar_t* name);
/* "LogicalToPhysicalPoint" and "LogicalToPhysicalPointForPerMonitorDPI" of "user32.dll"; each is
 * absent (null) when the setting "os.user32.<name>" is false. Both have the type
 * BOOL (*)(HWND, POINT*). */
FARPROC GetProcAddress(HMODULE module, const char* name);

/* ---- GDI ------------------------------------------------------------------------------------- */

#define BI_RGB 0u
#define DIB_RGB_COLORS 0u

typedef struct tagBITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight; /* negative: top-down rows */
  uint16_t biPlanes;
  uint16_t biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} BITMAPINFOHEADER;

typedef struct tagBITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  DWORD bmiColors[1];
} BITMAPINFO;

typedef struct tagRGNDATAHEADER {
  DWORD dwSize;
  DWORD iType;
  DWORD nCount;
  DWORD nRgnSize;
  RECT rcBound;
} RGNDATAHEADER;

typedef struct tagRGNDATA {
  RGNDATAHEADER rdh;
  char Buffer[1];
} RGNDATA;

HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
int GetDeviceCaps(HDC dc, int index);
HDC CreateCompatibleDC(HDC dc);
BOOL DeleteDC(HDC dc);
/* Only 32-bit top-down or bottom-up RGB sections; rows are width * 4 bytes. */
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                         DWORD offset);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
BOOL DeleteObject(HGDIOBJ object);
HRGN CreateRectRgn(int left, int top, int right, int bottom);
/* The bytes of the region's data, or 0 for a handle that is no region. Writes them when `data`
 * holds at least that many. */
DWORD GetRegionData(HRGN region, DWORD count, RGNDATA* data);
BOOL DeleteRgn(HRGN region);
/* Region types, the answers of GetRgnBox and CombineRgn. */
#define RGN_ERROR 0
#define NULLREGION 1
#define SIMPLEREGION 2
#define COMPLEXREGION 3
/* Combination modes; this desktop combines by copy and by union only (others answer RGN_ERROR). */
#define RGN_OR 2
#define RGN_COPY 5
/* A region is a list of non-overlapping rectangles in bands, top to bottom, left to right. */
int GetRgnBox(HRGN region, RECT* box);
int CombineRgn(HRGN dest, HRGN a, HRGN b, int mode);

/* ---- OS facts -------------------------------------------------------------------------------- */

#define VER_PLATFORM_WIN32_NT 2u
#define VER_NT_WORKSTATION 1
#define VER_NT_SERVER 3

typedef struct tagOSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  wchar_t szCSDVersion[128];
  uint16_t wServicePackMajor;
  uint16_t wServicePackMinor;
  uint16_t wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
} OSVERSIONINFOEXW;

#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)
#define KEY_READ 0x20019u
#define REG_SZ 1u
#define REG_DWORD 4u
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_MORE_DATA 234L
#define TOKEN_QUERY 0x0008u
#define TokenElevation 20

typedef struct tagTOKEN_ELEVATION {
  DWORD TokenIsElevated;
} TOKEN_ELEVATION;

/* Version facts come from the settings "os.version.major" (10), "os.version.minor" (0),
 * "os.version.build" (19045), "os.version.platform" (2), "os.version.server" (false) and
 * "os.version.fail" (false). */
BOOL GetVersionExW(OSVERSIONINFOEXW* info);
/* Only "Software\Microsoft\Windows NT\CurrentVersion" exists. Its DWORD
 * "CurrentMajorVersionNumber" is the setting "os.release.major" (10) and its string "ReleaseId"
 * is "os.release.id" ("2009"); a setting that is not of its value's type means the value is
 * missing. Sizes are in bytes. */
LONG RegOpenKeyExW(HKEY key, const wchar_t* sub_key, DWORD options, DWORD access, HKEY* result);
LONG RegQueryValueExW(HKEY key, const wchar_t* name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* size);
LONG RegCloseKey(HKEY key);
HANDLE GetCurrentProcess(void);
/* Fails when "os.token.fail" is true. The elevation is "os.elevated", defaulting to whether the
 * effective user id is 0. */
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
BOOL GetTokenInformation(HANDLE token, int token_class, void* info, DWORD length, DWORD* returned);
BOOL CloseHandle(HANDLE handle);

/* ---- Direct3D 11 entry ---------------------------------------------------------------------- */

/* A new software device with its immediate context (each out pointer may be null; the caller
 * owns one reference of each object it receives). */
HRESULT wingfx_CreateDevice(ID3D11Device** device, ID3D11DeviceContext** context);
/* Direct3D object reference counting for C callers. */
UINT wingfx_DeviceRelease(ID3D11Device* device);
UINT wingfx_ContextRelease(ID3D11DeviceContext* context);
/* Copies the texture's pixels (rows of width * 4 bytes, top-down) into `out`, which holds
 * width * height * 4 bytes; the texture's size comes back through width and height. Works on
 * every usage. 0 on success. */
int wingfx_ReadTexture(ID3D11Texture2D* texture, uint8_t* out, size_t out_size, int* width,
                       int* height);

/* Shader roles. The byte code handed to CreateVertexShader and CreatePixelShader is a
 * WINGFX_SHADER_ROLE_DESC naming one of these. */
#define WINGFX_SHADER_MAGIC 0x52534757u /* "WGSR" */
typedef enum WINGFX_SHADER_ROLE {
  WINGFX_VS_QUAD_FROM_VERTEX_ID = 1, /* i -> ((2u-1, 1-2v), (u, v)), u = i & 1, v = i >> 1 */
  WINGFX_PS_SAMPLE = 2,              /* texture 0 sampled with sampler 0 */
  WINGFX_VS_PASS_THROUGH = 3,        /* position, texture coordinate and colour from the vertices */
  WINGFX_PS_SAMPLE_PLUS_COLOR = 4    /* sampled texel plus the colour */
} WINGFX_SHADER_ROLE;
typedef struct WINGFX_SHADER_ROLE_DESC {
  uint32_t magic;
  uint32_t role;
} WINGFX_SHADER_ROLE_DESC;

/* ---- Driver ---------------------------------------------------------------------------------- */

/* Forgets every window and monitor and the cursor; devices stay. */
void wingfx_reset_desktop(void);
/* A monitor at the given physical rectangle with its DPI (96 = 100 %). The first one is primary. */
HMONITOR wingfx_add_monitor(RECT rect, int dpi);
/* A shown window with the given window rectangle and client rectangle, both in physical screen
 * pixels. New windows go on top of the z-order (of the topmost band when topmost is set). Its
 * content is window-sized and blank until presented. */
HWND wingfx_create_window(const char* class_name, RECT window_rect, RECT client_rect, int topmost);
/* Presents content of any size (rows of `pitch` bytes, BGRA, top-down). When it is larger than
 * the window, the window sits in its middle (an extra border); when smaller, at its top-left. */
int wingfx_present(HWND window, const uint8_t* bgra, int width, int height, int pitch);
/* Moves or resizes a window: both rectangles in physical screen pixels. */
int wingfx_move_window(HWND window, RECT window_rect, RECT client_rect);
int wingfx_set_minimized(HWND window, int minimized);
int wingfx_set_visible(HWND window, int visible);
int wingfx_set_cloaked(HWND window, int cloaked);
int wingfx_set_foreground(HWND window);
int wingfx_close_window(HWND window);
/* The cursor's position in physical screen pixels; drawn as an 8x8 white square into frames of
 * sessions with cursor capture on. */
void wingfx_set_cursor(int x, int y, int shown);
/* Makes the next PrintWindow calls fail (count of them). */
void wingfx_fail_print_window(int count);
/* Waits up to timeout_ms until every frame-arrived handler posted so far has run. 0 when done,
 * -1 on time-out. */
int wingfx_flush(int timeout_ms);

/* Device hooks. */
/* The next creation call of the device answers `result` (and creates nothing). */
void wingfx_fail_next_creation(ID3D11Device* device, HRESULT result);
/* Removes the device: creations, maps and surface reads fail with DXGI_ERROR_DEVICE_REMOVED. */
void wingfx_remove_device(ID3D11Device* device);
/* Runs fn(arg) at the start of the next call of the device's immediate context, on the caller's
 * thread, once. */
void wingfx_hook_next_context_call(ID3D11Device* device, void (*fn)(void*), void* arg);
/* Context calls that began while another thread was inside one. */
int wingfx_concurrent_context_calls(ID3D11Device* device);
/* Messages the runtime recorded for refused or dropped calls, and the latest of them. */
int wingfx_debug_message_count(ID3D11Device* device);
/* Copies the latest message (cut to fit, always terminated) into out; returns its full length. */
size_t wingfx_last_debug_message(ID3D11Device* device, char* out, size_t out_size);
/* Direct3D and capture-runtime objects alive in the process. */
long wingfx_live_objects(void);
/* Capture sessions started so far (for the tests of the capture library). */
int wingfx_started_sessions(void);

#ifdef __cplusplus
}
#endif

#endif /* WINGFX_WINGFX_H_ */
