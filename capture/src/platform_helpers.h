// Process-wide helpers of the capture library: window and client rectangles in physical pixels,
// the Windows version code and release id, elevation, the even-size scale arithmetic of
// high-frame-rate mode, 64-byte aligned buffers and a re-entrant critical section.
//
// Every function may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "wingfx/wingfx.h"

namespace ralto_uwp_capture {

// DPI facts of the process, read once on first use and kept until the process ends.
class DpiHelper {
 public:
  using PointConversion = BOOL (*)(HWND, POINT*);

  // The process's helper.
  static DpiHelper& Instance();
  // A helper reading the facts now (tests build their own after changing them).
  DpiHelper();

  // Logical to physical; unchanged and true at 96 DPI or less; false when no conversion exists.
  bool PointToPhysical(HWND window, POINT* point) const;
  bool RectToPhysical(HWND window, RECT* rect) const;
  // The window's (client) rectangle in physical screen pixels; false when unavailable.
  bool WindowRectPhysical(HWND window, RECT* rect) const;
  bool ClientRectPhysical(HWND window, RECT* rect) const;

  int dpi_x() const { return dpi_x_; }
  int dpi_y() const { return dpi_y_; }

 private:
  bool FinishPhysical(HWND window, RECT* rect) const;

  bool initialised_ = false;
  int dpi_x_ = 96;
  int dpi_y_ = 96;
  PointConversion logical_to_physical_ = nullptr;
  PointConversion logical_to_physical_per_monitor_ = nullptr;
};

// major * 10 + minor; 100 for Windows 10 (and servers on 10.0), 101 for workstations from build
// 22000 on; 0 when unknown.
int GetOsVersionCode();
// The "ReleaseId" of Windows 10 and later; 0 when unknown.
uint32_t GetWindowsReleaseId();
bool IsProcessElevated();
// Forget the cached version facts (tests change the settings behind them).
void ResetCachedOsFacts();

// High-frame-rate scale arithmetic.
bool IsDownscale(float scale);
// (int)roundf(v * s) with the lowest bit cleared; the product is clamped to [0, 2^30] first, so a
// huge scale gives a size no device accepts instead of an overflow.
int ScaleEven(int value, float scale);
int Even(int value);
RECT ScaleRectEven(const RECT& rect, float scale);

// Buffers whose start is a multiple of 64. Null when n is too large or memory is exhausted.
void* AlignedAlloc(size_t n);
void AlignedFree(void* p);

// A re-entrant lock. Enter and Leave do nothing unless Initialise succeeded and Delete has not run.
class CriticalSection {
 public:
  CriticalSection() { Initialise(); }
  ~CriticalSection() { Delete(); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Initialise() { initialised_.store(1); }
  void Enter() {
    if (initialised_.load() != 0) mu_.lock();
  }
  void Leave() {
    if (initialised_.load() != 0) mu_.unlock();
  }
  void Delete() { initialised_.store(0); }
  bool initialised() const { return initialised_.load() != 0; }

 private:
  std::recursive_mutex mu_;
  std::atomic<int32_t> initialised_{0};
};

// Holds a CriticalSection for a scope.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection* section) : section_(section) {
    if (section_ != nullptr && section_->initialised()) {
      section_->Enter();
      locked_ = true;
    }
  }
  ~CriticalSectionLock() { Release(); }
  void Release() {
    if (locked_ && section_->initialised()) section_->Leave();
    locked_ = false;
  }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CriticalSection* section_;
  bool locked_ = false;
};

}  // namespace ralto_uwp_capture
