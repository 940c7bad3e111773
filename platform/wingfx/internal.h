// What the parts of the stand-in share among themselves (not for users).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "wingfx/wingfx.h"

namespace wingfx::internal {

// A BGRA image, rows top-down, tightly packed. The pixels may be shared with the desktop: never
// written through this pointer (copy first).
struct Image {
  int width = 0;
  int height = 0;
  std::shared_ptr<const std::vector<uint32_t>> pixels;
};

// The content a window presents (with the extra border when larger than the window). False for a
// window that does not exist.
bool WindowContent(HWND window, Image* out, POINT* screen_origin);
// The monitor's picture: shown, uncloaked, unminimised windows composed in z-order over black.
bool MonitorPicture(HMONITOR monitor, Image* out, POINT* screen_origin);
// The cursor's position, when shown.
bool CursorAt(POINT* at);

// Produces a frame for every started session capturing `window`, and for every monitor session.
// A null window means every session. Called by the desktop with no lock held.
void DesktopChanged(HWND window);

}  // namespace wingfx::internal
