/*
 * Answers questions about the process and the system and does small arithmetic and memory work for
 * the capture code. DpiHelper reads the DPI and looks up the conversion functions once, then turns
 * logical window rectangles into physical ones. The version functions keep their first successful
 * answer in atomics; a failed lookup is not kept, so the next call tries again. The aligned
 * buffers carry the address of their block just before the start, so what AlignedAlloc returns
 * must go back through AlignedFree.
 */
#include "platform_helpers.h"

#include <cmath>
#include <cwchar>
#include <limits>

namespace ralto_uwp_capture {

namespace {

constexpr int kDefaultDpi = 96;
constexpr int kWindows10Code = 100;
constexpr int kWindows11Code = 101;
constexpr DWORD kWindows11Build = 22000;
constexpr int kVistaCode = 60;          // below it there is no elevation
constexpr DWORD kReleaseIdBytes = 260;  // "ReleaseId" is read up to this many bytes
constexpr uint32_t kFirstReleaseMajor = 10;
constexpr size_t kAlign = 64;
constexpr size_t kHeader = sizeof(uintptr_t);  // the block's address is kept before the start
constexpr float kScaleTolerance = 0.001f;
constexpr double kLargestScaled = static_cast<double>(1 << 30);

std::atomic<int> g_version_code{0};
std::atomic<uint32_t> g_release_id{0};

}  // namespace

DpiHelper& DpiHelper::Instance() {
  static DpiHelper* helper = new DpiHelper;  // kept until the process ends
  return *helper;
}

DpiHelper::DpiHelper() {
  HDC screen = GetDC(nullptr);
  if (screen != nullptr) {
    dpi_x_ = GetDeviceCaps(screen, LOGPIXELSX);
    dpi_y_ = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
  }
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 != nullptr) {
    // Looked up at run time, so the library still loads where user32 lacks one of them; the
    // pointer then stays null.
    logical_to_physical_ = reinterpret_cast<PointConversion>(GetProcAddress(user32, "LogicalToPhysicalPoint"));
    logical_to_physical_per_monitor_ =
        reinterpret_cast<PointConversion>(GetProcAddress(user32, "LogicalToPhysicalPointForPerMonitorDPI"));
  }
  initialised_ = true;
}

bool DpiHelper::PointToPhysical(HWND window, POINT* point) const {
  if (dpi_x_ <= kDefaultDpi) return true;
  // The per-monitor conversion is preferred, and the older one is used only when it is missing.
  if (logical_to_physical_per_monitor_ != nullptr) return logical_to_physical_per_monitor_(window, point) != 0;
  if (logical_to_physical_ != nullptr) return logical_to_physical_(window, point) != 0;
  return false;
}

bool DpiHelper::RectToPhysical(HWND window, RECT* rect) const {
  if (dpi_x_ <= kDefaultDpi) return true;
  // Both corners are converted before the rectangle is written, so a failed conversion leaves it
  // unchanged.
  POINT top_left{rect->left, rect->top};
  if (!PointToPhysical(window, &top_left)) return false;
  POINT bottom_right{rect->right, rect->bottom};
  if (!PointToPhysical(window, &bottom_right)) return false;
  *rect = RECT{top_left.x, top_left.y, bottom_right.x, bottom_right.y};
  return true;
}

bool DpiHelper::FinishPhysical(HWND window, RECT* rect) const {
  // A per-monitor aware process already sees physical pixels.
  if (logical_to_physical_per_monitor_ != nullptr) return true;
  return RectToPhysical(window, rect);
}

bool DpiHelper::WindowRectPhysical(HWND window, RECT* rect) const {
  if (rect == nullptr || !GetWindowRect(window, rect)) return false;
  return FinishPhysical(window, rect);
}

bool DpiHelper::ClientRectPhysical(HWND window, RECT* rect) const {
  if (rect == nullptr || !GetClientRect(window, rect)) return false;
  // The client rectangle is relative to the window's own client area, so its corners are moved to
  // screen coordinates before any DPI conversion.
  POINT top_left{rect->left, rect->top};
  POINT bottom_right{rect->right, rect->bottom};
  if (!ClientToScreen(window, &top_left) || !ClientToScreen(window, &bottom_right)) return false;
  *rect = RECT{top_left.x, top_left.y, bottom_right.x, bottom_right.y};
  return FinishPhysical(window, rect);
}

int GetOsVersionCode() {
  int cached = g_version_code.load();
  if (cached != 0) return cached;
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExW(&info) || info.dwPlatformId != VER_PLATFORM_WIN32_NT || info.dwMajorVersion <= 4) return 0;
  // Version 6.1 gives 61 and 6.3 gives 63. Version 10.0 would also give 100, but is decided
  // separately below because the build number tells 10 from 11.
  int code = static_cast<int>(info.dwMajorVersion * 10 + info.dwMinorVersion);
  if (info.dwMajorVersion == 10 && info.dwMinorVersion == 0) {
    bool workstation = info.wProductType == VER_NT_WORKSTATION;
    // A workstation of build 22000 gives 101 and one of build 19045 gives 100; a server gives 100
    // whatever its build.
    code = workstation && info.dwBuildNumber >= kWindows11Build ? kWindows11Code : kWindows10Code;
  }
  g_version_code.store(code);
  return code;
}

uint32_t GetWindowsReleaseId() {
  uint32_t cached = g_release_id.load();
  if (cached != 0) return cached;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return 0;
  }
  uint32_t id = 0;
  DWORD major = 0;
  DWORD size = sizeof major;
  DWORD type = 0;
  if (RegQueryValueExW(key, L"CurrentMajorVersionNumber", nullptr, &type, reinterpret_cast<BYTE*>(&major), &size) ==
          ERROR_SUCCESS &&
      type == REG_DWORD && major >= kFirstReleaseMajor) {
    // One element more than the query may fill: 260 bytes are 130 characters, and the array has
    // 131. The last one stays zero, so the text ends even if the stored string has no terminator.
    wchar_t text[kReleaseIdBytes / sizeof(wchar_t) + 1] = {};
    DWORD text_size = kReleaseIdBytes;
    if (RegQueryValueExW(key, L"ReleaseId", nullptr, &type, reinterpret_cast<BYTE*>(text), &text_size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
      // Text that does not start with a number gives 0, which reads as unknown.
      unsigned long value = std::wcstoul(text, nullptr, 0);
      id = value > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(value);
    }
  }
  RegCloseKey(key);
  if (id != 0) g_release_id.store(id);
  return id;
}

bool IsProcessElevated() {
  if (GetOsVersionCode() < kVistaCode) return true;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD returned = 0;
  bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &returned) != 0 &&
                  elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

void ResetCachedOsFacts() {
  g_version_code.store(0);
  g_release_id.store(0);
}

bool IsDownscale(float scale) { return std::fabs(scale - 1.0f) > kScaleTolerance; }

int ScaleEven(int value, float scale) {
  double product = static_cast<double>(value) * static_cast<double>(scale);
  if (!(product > 0)) return 0;  // also NaN
  if (product > kLargestScaled) product = kLargestScaled;
  // 1001 * 0.75 = 750.75 rounds to 751, and clearing the lowest bit gives 750. The clamp above
  // keeps the result within int.
  return static_cast<int>(std::lround(static_cast<float>(product))) & ~1;
}

int Even(int value) { return value & ~1; }

RECT ScaleRectEven(const RECT& rect, float scale) {
  // The top left corner stays put and only the size is scaled: left 10 and right 1011 at 0.75 give
  // a width of 750, so right becomes 760.
  return RECT{rect.left, rect.top, rect.left + ScaleEven(rect.right - rect.left, scale),
              rect.top + ScaleEven(rect.bottom - rect.top, scale)};
}

void* AlignedAlloc(size_t n) {
  // Keeps the sum in the allocation below from wrapping round to a small block.
  if (n > std::numeric_limits<size_t>::max() - kAlign - kHeader) return nullptr;
  auto* block = static_cast<unsigned char*>(::operator new(n + kAlign + kHeader, std::nothrow));
  if (block == nullptr) return nullptr;
  // Leaves room for the header, then rounds up to a multiple of 64. With 8-byte pointers, a block
  // at 0x1008 gives 0x104F, rounded down to 0x1040; the header sits at 0x1038, still inside the
  // block. The start is at most 71 bytes in, so n bytes fit in n + 72.
  uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kHeader + kAlign - 1) & ~(uintptr_t{kAlign} - 1);
  auto* p = reinterpret_cast<unsigned char*>(start);
  uintptr_t own = reinterpret_cast<uintptr_t>(block);
  __builtin_memcpy(p - kHeader, &own, sizeof own);
  return p;
}

void AlignedFree(void* p) {
  if (p == nullptr) return;
  uintptr_t own;
  __builtin_memcpy(&own, static_cast<unsigned char*>(p) - kHeader, sizeof own);
  ::operator delete(reinterpret_cast<void*>(own));
}

}  // namespace ralto_uwp_capture
