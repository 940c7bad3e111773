/* A host program in C: builds a desktop of two monitors and patterned windows, then captures and
 * merges them through the library's C interface and checks every image against one it computes
 * itself.
 * Exit status 0 when every check held. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "RaltoUwpCapture.h"
#include "RaltoUwpCaptureProof.h"
#include "wingfx/wingfx.h"

/* Counts failed checks across all tests; main turns it into the exit status. */
static int g_failures = 0;

/* Evaluates the condition once, so calls with side effects can stand inside it. A failure is only
   counted and the test goes on, which is why pointers are tested again before use. */
#define CHECK(cond)                                                        \
  do {                                                                     \
    if (!(cond)) {                                                         \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++g_failures;                                                        \
    }                                                                      \
  } while (0)

enum { kFlushMs = 10000, kWaitMs = 10000 };

/* An opaque pattern that is never blank (blue's lowest bit is set). */
static uint32_t Pattern(int x, int y, int seed) {
  /* Packed as alpha, red, green, blue from the top byte down: Pattern(1, 2, 1) has red 4, green 17
     and blue 5, giving 0xFF041105. Red moves by 3 per column and green by 5 per row, so an image
     shifted by a pixel does not match. */
  return 0xFF000000u | ((uint32_t)((x * 3 + seed) & 0xFF) << 16) | ((uint32_t)((y * 5 + seed * 7) & 0xFF) << 8) |
         ((uint32_t)((x + y + seed) & 0xFE) | 1u);
}

/* Rows are packed without padding, w pixels each. The caller frees the image. */
static uint32_t* MakeImage(int w, int h, int seed) {
  uint32_t* img = (uint32_t*)malloc((size_t)w * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img[(size_t)y * w + x] = Pattern(x, y, seed);
  return img;
}

/* Takes the four edges, not a width and height; right and bottom lie just outside the rectangle. */
static RECT Rect(int l, int t, int r, int b) {
  RECT rc;
  rc.left = l;
  rc.top = t;
  rc.right = r;
  rc.bottom = b;
  return rc;
}

static int SameRect(RECT a, RECT b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

/* Whether the frame's memory copy equals the w x h crop of `img` (stride img_w) at (x0, y0). */
static int DataEqualsCrop(RaltoUwpFrame* f, const uint32_t* img, int img_w, int x0, int y0, int w, int h) {
  const uint8_t* data = RaltoUwp_Frame_GetData(f);
  /* Size and pitch are settled before any byte is compared, so the row loop below stays inside the
     frame's data. */
  if (data == NULL || RaltoUwp_Frame_GetWidth(f) != w || RaltoUwp_Frame_GetHeight(f) != h ||
      RaltoUwp_Frame_GetPitch(f) != w * 4 || RaltoUwp_Frame_GetSize(f) != w * 4 * h) {
    fprintf(stderr, "frame %dx%d pitch %d size %d, want %dx%d\n", RaltoUwp_Frame_GetWidth(f),
            RaltoUwp_Frame_GetHeight(f), RaltoUwp_Frame_GetPitch(f), RaltoUwp_Frame_GetSize(f), w, h);
    return 0;
  }
  for (int y = 0; y < h; ++y) {
    /* Compared row by row because the image may be wider than the crop. The data offset counts
       bytes, the image offset counts pixels: a crop at (8, 30) of a 200-wide image starts at pixel
       30 * 200 + 8 = 6008. */
    if (memcmp(data + (size_t)y * w * 4, img + (size_t)(y0 + y) * img_w + x0, (size_t)w * 4) != 0) {
      fprintf(stderr, "row %d differs\n", y);
      return 0;
    }
  }
  return 1;
}

/* The newest delivered frame, after every pending delivery has run (others are handed back). */
static RaltoUwpFrame* Latest(RaltoUwpItem* item) {
  /* Flushing first makes the answer repeatable: without it a delivery still under way could arrive
     after the queue was drained, and an older frame would be compared. The caller hands the
     returned frame back to the same item; NULL means that none was waiting. */
  CHECK(wingfx_flush(kFlushMs) == 0);
  if (!RaltoUwp_Item_HasNextFrame(item)) return NULL;
  RaltoUwpFrame* f = RaltoUwp_Item_GetNextFrame(item);
  while (RaltoUwp_Item_HasNextFrame(item)) {
    /* The older frame goes back before the next is fetched, so this loop holds one frame at a
       time. */
    RaltoUwp_Item_ReleaseNextFrame(item, f);
    f = RaltoUwp_Item_GetNextFrame(item);
  }
  return f;
}

static void Present(HWND w, const uint32_t* img, int width, int height) {
  /* The pitch is width * 4 because MakeImage leaves no padding between rows. */
  CHECK(wingfx_present(w, (const uint8_t*)img, width, height, width * 4) == 0);
}

/* Captures one window through two items, once whole and once by its client area, then resizes it
   and captures again. Both items read the same presented image, so one pattern serves both
   comparisons. */
static void TestWindowToMemory(RaltoUwpFactory* factory) {
  const RECT wr = Rect(100, 50, 300, 170); /* 200 x 120 */
  const RECT cr = Rect(108, 80, 292, 162); /* margins 8, 30, 8, 8 */
  HWND w = wingfx_create_window("Patterned", wr, cr, 0);
  uint32_t* img = MakeImage(200, 120, 1);
  Present(w, img, 200, 120);

  /* This call and the next differ in their third and fifth arguments; the checks below expect the
     whole window from this one and the client area from the other. */
  RaltoUwpItem* whole = RaltoUwp_Factory_CreateItemForWindow(factory, w, 0, 1, 0, 0);
  RaltoUwpItem* client = RaltoUwp_Factory_CreateItemForWindow(factory, w, 12345, 1, 1, 0);
  CHECK(whole != NULL && client != NULL);
  if (whole == NULL || client == NULL) return;
  CHECK(RaltoUwp_Item_WaitForNextFrame(whole, kWaitMs) == RALTO_UWP_WAIT_SIGNALLED);
  CHECK(!RaltoUwp_Item_IsCursorCaptureEnabled(whole));

  RaltoUwpFrame* f = Latest(whole);
  CHECK(f != NULL);
  if (f != NULL) {
    RECT r;
    RaltoUwp_Frame_GetRect(f, &r);
    CHECK(SameRect(r, wr));
    CHECK(DataEqualsCrop(f, img, 200, 0, 0, 200, 120));
    CHECK(RaltoUwp_Frame_GetFlag(f) == 0);
    CHECK(RaltoUwp_Frame_GetTexture2D(f) != NULL);
    /* With no buffer, GetRegionData answers the size it would need, so a non-zero result shows
       that the frame carries a valid region. */
    CHECK(GetRegionData(RaltoUwp_Frame_GetRgn(f), 0, NULL) != 0);
    RaltoUwp_Item_ReleaseNextFrame(whole, f);
  }
  f = Latest(client);
  CHECK(f != NULL);
  if (f != NULL) {
    RECT r;
    RaltoUwp_Frame_GetRect(f, &r);
    CHECK(SameRect(r, cr));
    /* The crop follows from the rectangles: 108 - 100 = 8 and 80 - 50 = 30 for the corner, 292 -
       108 = 184 and 162 - 80 = 82 for the size. */
    CHECK(DataEqualsCrop(f, img, 200, 8, 30, 184, 82));
    RaltoUwp_Item_ReleaseNextFrame(client, f);
  }

  /* The window shrinks: the first frame of the new size is the top-left crop of the old surface. */
  uint32_t* small = MakeImage(160, 100, 2);
  /* The move comes before the new image so that the 160 x 100 picture is presented to a window of
     that size. Its seed differs from the first image's, which changes red in every pixel, so a
     stale picture cannot match. */
  CHECK(wingfx_move_window(w, Rect(100, 50, 260, 150), Rect(108, 80, 252, 142)) == 0);
  Present(w, small, 160, 100);
  f = Latest(whole);
  CHECK(f != NULL);
  if (f != NULL) {
    RECT r;
    RaltoUwp_Frame_GetRect(f, &r);
    CHECK(SameRect(r, Rect(100, 50, 260, 150)));
    CHECK(DataEqualsCrop(f, small, 160, 0, 0, 160, 100));
    CHECK(RaltoUwp_Frame_GetFlag(f) == 0);
    RaltoUwp_Item_ReleaseNextFrame(whole, f);
  }
  CHECK(!RaltoUwp_Item_HasD3DErrors(whole));
  /* Both items are released before the window they capture is closed. */
  RaltoUwp_Factory_ReleaseItem(factory, client);
  RaltoUwp_Factory_ReleaseItem(factory, client); /* a second release changes nothing */
  RaltoUwp_Factory_ReleaseItem(factory, whole);
  CHECK(wingfx_close_window(w) == 0);
  free(img);
  free(small);
}

/* Switches an item to half scale and back, comparing the scaled frame with a mean computed here on
   the CPU. W and H are even, so the 2x2 blocks cover the image exactly. */
static void TestHighFrameRate(RaltoUwpFactory* factory) {
  enum { W = 256, H = 128 };
  HWND w = wingfx_create_window("Scaled", Rect(400, 300, 400 + W, 300 + H), Rect(400, 300, 400 + W, 300 + H), 0);
  uint32_t* img = MakeImage(W, H, 3);
  Present(w, img, W, H);
  RaltoUwpItem* item = RaltoUwp_Factory_CreateItemForWindow(factory, w, 0, 1, 0, 0);
  CHECK(item != NULL);
  if (item == NULL) return;
  RaltoUwp_Item_SetHighFpsMode(item, 0.5f, 0);
  /* The mode was set without a refresh, so the image is presented again to get a frame at the new
     scale. Latest then drops any full-size frame queued earlier. */
  Present(w, img, W, H);
  RaltoUwpFrame* f = Latest(item);
  CHECK(f != NULL);
  if (f != NULL) {
    /* Each target pixel is the rounded mean of its 2x2 source block, channel by channel. */
    uint32_t* expect = (uint32_t*)malloc((size_t)(W / 2) * (H / 2) * 4);
    for (int y = 0; y < H / 2; ++y) {
      for (int x = 0; x < W / 2; ++x) {
        uint32_t px = 0;
        /* Goes through blue, green, red and alpha in turn, each shifted down to its own 0 to 255
           range so that no sum carries into a neighbour. */
        for (int c = 0; c < 4; ++c) {
          int s = c * 8;
          unsigned sum = ((img[(2 * y) * W + 2 * x] >> s) & 0xFF) + ((img[(2 * y) * W + 2 * x + 1] >> s) & 0xFF) +
                         ((img[(2 * y + 1) * W + 2 * x] >> s) & 0xFF) + ((img[(2 * y + 1) * W + 2 * x + 1] >> s) & 0xFF);
          /* Adding 2 before dividing by 4 rounds to the nearest. For the target pixel (1, 0), red
             in the source is 9, 12, 9 and 12: the sum 42 gives 44 / 4 = 11. */
          px |= ((sum + 2) / 4) << s;
        }
        expect[(size_t)y * (W / 2) + x] = px;
      }
    }
    /* Tests the one bit, so other flags may be set beside it. */
    CHECK(RaltoUwp_Frame_GetFlag(f) & RALTO_UWP_FRAME_DOWNSCALED);
    CHECK(DataEqualsCrop(f, expect, W / 2, 0, 0, W / 2, H / 2));
    free(expect);
    RaltoUwp_Item_ReleaseNextFrame(item, f);
  }
  /* Back to full size with refresh: the last image again, at full size, without the flag. */
  RaltoUwp_Item_SetHighFpsMode(item, 1.0f, 1);
  /* Nothing was presented since the last frame, so this one has to come from the refresh. */
  f = Latest(item);
  CHECK(f != NULL);
  if (f != NULL) {
    CHECK(RaltoUwp_Frame_GetFlag(f) == 0);
    CHECK(DataEqualsCrop(f, img, W, 0, 0, W, H));
    RaltoUwp_Item_ReleaseNextFrame(item, f);
  }
  RaltoUwp_Factory_ReleaseItem(factory, item);
  CHECK(wingfx_close_window(w) == 0);
  free(img);
}

/* Captures a monitor left of the origin with two overlapping windows on it, so negative desktop
   coordinates and stacking order are both tested. */
static void TestMonitor(RaltoUwpFactory* factory, HMONITOR left_monitor) {
  enum { MW = 640, MH = 360 };
  const RECT mr = Rect(-MW, 0, 0, MH);
  const RECT a = Rect(-600, 40, -400, 160);
  const RECT b = Rect(-500, 100, -260, 300);
  /* Creation order sets the stacking: the second window lies over the first where x runs from -500
     to -400 and y from 100 to 160. */
  HWND wa = wingfx_create_window("Below", a, a, 0);
  HWND wb = wingfx_create_window("Above", b, b, 0);
  uint32_t* ia = MakeImage(200, 120, 4);
  uint32_t* ib = MakeImage(240, 200, 5);
  Present(wa, ia, 200, 120);
  Present(wb, ib, 240, 200);
  RaltoUwpItem* item = RaltoUwp_Factory_CreateItemForMonitor(factory, left_monitor, 77, 1);
  CHECK(item != NULL);
  if (item == NULL) return;
  RaltoUwpFrame* f = Latest(item);
  CHECK(f != NULL);
  if (f != NULL) {
    uint32_t* expect = (uint32_t*)malloc((size_t)MW * MH * 4);
    for (int y = 0; y < MH; ++y) {
      for (int x = 0; x < MW; ++x) {
        /* Turns an image position into a desktop position: the image's (0, 0) is the desktop's
           (-640, 0). */
        int sx = x + mr.left, sy = y + mr.top;
        /* Opaque black stands wherever no window covers the monitor. */
        uint32_t px = 0xFF000000u;
        if (sx >= a.left && sx < a.right && sy >= a.top && sy < a.bottom) px = ia[(sy - a.top) * 200 + (sx - a.left)];
        /* Tested second so that the upper window wins. At image position (140, 100), desktop
           (-500, 100), both windows match and the result is ib[0]. */
        if (sx >= b.left && sx < b.right && sy >= b.top && sy < b.bottom) px = ib[(sy - b.top) * 240 + (sx - b.left)];
        expect[(size_t)y * MW + x] = px;
      }
    }
    RECT r;
    RaltoUwp_Frame_GetRect(f, &r);
    CHECK(SameRect(r, mr));
    CHECK(DataEqualsCrop(f, expect, MW, 0, 0, MW, MH));
    free(expect);
    RaltoUwp_Item_ReleaseNextFrame(item, f);
  }
  RaltoUwp_Factory_ReleaseItem(factory, item);
  CHECK(wingfx_close_window(wa) == 0);
  CHECK(wingfx_close_window(wb) == 0);
  free(ia);
  free(ib);
}

/* Captures a window with blank margins into a frame created directly by the factory, and expects
   the margins to be cut off in the size, the rectangle and the texture. */
static void TestPrintWindow(RaltoUwpFactory* factory) {
  enum { W = 120, H = 80, L = 10, T = 5, R = 7, B = 3 };
  HWND w = wingfx_create_window("Bordered", Rect(700, 400, 700 + W, 400 + H), Rect(700, 400, 700 + W, 400 + H), 0);
  uint32_t* img = MakeImage(W, H, 6);
  /* Overwrites the margins with a checkerboard of transparent and opaque black, so both have to
     count as blank. Pattern's set blue bit keeps the inside from being trimmed too. */
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (x < L || y < T || x >= W - R || y >= H - B) img[y * W + x] = (x + y) % 2 ? 0u : 0xFF000000u;
  Present(w, img, W, H);
  RaltoUwpFrame* f = RaltoUwp_Factory_CreateFrame(factory, w, 0);
  CHECK(f != NULL);
  if (f == NULL) return;
  CHECK(RaltoUwp_Frame_CapturePrintWindow(f) == RALTO_UWP_PRINT_CAPTURED);
  /* The print target has 8 blank columns more than the window; they are trimmed with the border. */
  const int nw = W + 8 - L - (R + 8), nh = H - T - B;
  /* With these numbers nw is 128 - 10 - 15 = 103 and nh is 80 - 5 - 3 = 72. */
  CHECK(RaltoUwp_Frame_GetWidth(f) == nw && RaltoUwp_Frame_GetHeight(f) == nh);
  /* This frame is expected to have no memory copy, so the pixels are read back from its texture
     below. */
  CHECK(RaltoUwp_Frame_GetData(f) == NULL && RaltoUwp_Frame_GetSize(f) == 0 && RaltoUwp_Frame_GetPitch(f) == 0);
  RECT r;
  RaltoUwp_Frame_GetRect(f, &r);
  /* The rectangle shrinks with the picture: (710, 405) to (813, 477) on the desktop. */
  CHECK(SameRect(r, Rect(700 + L, 400 + T, 700 + L + nw, 400 + T + nh)));
  uint32_t* got = (uint32_t*)malloc((size_t)nw * nh * 4);
  int tw = 0, th = 0;
  CHECK(wingfx_ReadTexture(RaltoUwp_Frame_GetTexture2D(f), (uint8_t*)got, (size_t)nw * nh * 4, &tw, &th) == 0);
  CHECK(tw == nw && th == nh);
  int same = 1;
  /* Stops at the first row that differs. The inside starts at pixel 5 * 120 + 10 = 610 of the
     presented image. */
  for (int y = 0; y < nh && same; ++y) same = memcmp(got + y * nw, img + (T + y) * W + L, (size_t)nw * 4) == 0;
  CHECK(same);
  free(got);
  /* No item delivered this frame, so it is released directly rather than handed back to one. */
  RaltoUwp_Frame_Release(f);
  CHECK(wingfx_close_window(w) == 0);
  free(img);
}

/* Premultiplied over with the device's rounding: d' = s + d * (255 - alpha) / 255, rounded. */
static uint32_t Over(uint32_t s, uint32_t d) {
  /* An opaque source gives inv 0 and replaces the destination; alpha 128 gives inv 127. */
  const uint32_t inv = 255 - (s >> 24);
  uint32_t out = 0;
  for (int c = 0; c < 4; ++c) {
    /* Adding 127 rounds the division to the nearest. With alpha 128, a source channel of 64 over
       200 gives 64 + (200 * 127 + 127) / 255 = 64 + 100 = 164. */
    uint32_t v = ((s >> (8 * c)) & 0xFF) + ((((d >> (8 * c)) & 0xFF) * inv + 127) / 255);
    /* The clamp keeps a channel above 255 from carrying into the next one when the result is
       packed. */
    out |= (v > 255 ? 255 : v) << (8 * c);
  }
  return out;
}

/* Right and bottom are excluded, so rectangles sharing an edge never claim the same pixel: x =
   -320 in the merge test belongs to r2 alone. */
static int InRect(RECT r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

/* Frames of two window items (one opaque, one blended) merged over a monitor frame as background,
 * through a region of two rectangles. */
static void TestMerge(RaltoUwpFactory* factory, HMONITOR left_monitor) {
  enum { MW = 640, MH = 360, AW = 200, AH = 120, BW = 240, BH = 200 };
  const RECT mr = Rect(-MW, 0, 0, MH);
  const RECT a = Rect(-600, 40, -600 + AW, 40 + AH);
  const RECT b = Rect(-500, 100, -500 + BW, 100 + BH);
  /* The two rectangles form an L: the monitor's left half at full height, and its right half only
     from y = 200 down. The glass window crosses both, leaving its part with x from -320 and y
     below 200 outside the region. */
  const RECT r1 = Rect(-MW, 0, -320, MH);
  const RECT r2 = Rect(-320, 200, 0, MH);
  HWND wa = wingfx_create_window("Opaque", a, a, 0);
  HWND wb = wingfx_create_window("Glass", b, b, 0);
  uint32_t* ia = MakeImage(AW, AH, 8);
  uint32_t* ib = MakeImage(BW, BH, 9);
  /* The mask holds each colour channel to at most 127, below the alpha of 128, as premultiplied
     pixels require. */
  for (int i = 0; i < BW * BH; ++i) ib[i] = 0x80000000u | (ib[i] & 0x007F7F7Fu); /* premultiplied, half alpha */
  Present(wa, ia, AW, AH);
  Present(wb, ib, BW, BH);
  RaltoUwpItem* ma = RaltoUwp_Factory_CreateItemForWindow(factory, wa, 0, 1, 0, 0);
  RaltoUwpItem* mb = RaltoUwp_Factory_CreateItemForWindow(factory, wb, 0, 1, 0, 1);
  RaltoUwpItem* mm = RaltoUwp_Factory_CreateItemForMonitor(factory, left_monitor, 0, 1);
  CHECK(ma != NULL && mb != NULL && mm != NULL);
  RaltoUwpFrame* fa = ma != NULL ? Latest(ma) : NULL;
  RaltoUwpFrame* fb = mb != NULL ? Latest(mb) : NULL;
  RaltoUwpFrame* fm = mm != NULL ? Latest(mm) : NULL;
  /* Created for window wa, yet the rectangle check below expects the merge to give it the
     monitor's bounds. */
  RaltoUwpFrame* target = RaltoUwp_Factory_CreateFrame(factory, wa, 0);
  CHECK(fa != NULL && fb != NULL && fm != NULL && target != NULL);
  if (fa != NULL && fb != NULL && fm != NULL && target != NULL) {
    /* A blend frame captured to memory still has its CPU copy. */
    CHECK(DataEqualsCrop(fb, ib, BW, 0, 0, BW, BH));
    HRGN region = CreateRectRgn(r1.left, r1.top, r1.right, r1.bottom);
    HRGN second = CreateRectRgn(r2.left, r2.top, r2.right, r2.bottom);
    /* The union is not a single rectangle, hence COMPLEXREGION. CombineRgn allows the destination
       to be one of its sources. */
    CHECK(CombineRgn(region, region, second, RGN_OR) == COMPLEXREGION);
    /* Listed from the front window to the back one: the expected image has wb laid over wa. Keys
       and frames match by index, so both arrays must change together. */
    const HWND window_keys[2] = {wb, wa};
    RaltoUwpFrame* const window_frames[2] = {fb, fa};
    /* The key is a plain number cast to a handle, not a window made by this test. */
    const HWND background_keys[1] = {(HWND)(uintptr_t)1};
    RaltoUwpFrame* const background_frames[1] = {fm};
    /* The same arguments with no target must be refused, which ties the failure to the target
       alone. */
    CHECK(!RaltoUwp_Frame_Merge(NULL, 2, window_keys, window_frames, 1, background_keys, background_frames, region, 1, 1));
    CHECK(RaltoUwp_Frame_Merge(target, 2, window_keys, window_frames, 1, background_keys, background_frames, region, 1,
                               1));
    /* The painter: the monitor's picture (black, then the windows' raw pixels), the opaque window
     * copied, then the glass laid over inside the two rectangles. */
    uint32_t* expect = (uint32_t*)malloc((size_t)MW * MH * 4);
    for (int y = 0; y < MH; ++y) {
      for (int x = 0; x < MW; ++x) {
        const int sx = x + mr.left, sy = y + mr.top;
        uint32_t px = 0xFF000000u;
        /* First rebuilds the monitor's own picture, where the glass shows its raw, unblended
           pixels. */
        if (InRect(a, sx, sy)) px = ia[(sy - a.top) * AW + (sx - a.left)];
        if (InRect(b, sx, sy)) px = ib[(sy - b.top) * BW + (sx - b.left)];
        /* Needs no region test because this window lies wholly inside r1. */
        if (InRect(a, sx, sy)) px = ia[(sy - a.top) * AW + (sx - a.left)];
        /* Outside the region the raw monitor pixel stays, as at (-300, 150). At (-300, 250) the
           glass is blended over its own raw pixels, so alpha becomes 128 + 64 = 192. */
        if (InRect(b, sx, sy) && (InRect(r1, sx, sy) || InRect(r2, sx, sy))) {
          px = Over(ib[(sy - b.top) * BW + (sx - b.left)], px);
        }
        expect[(size_t)y * MW + x] = px;
      }
    }
    RECT r;
    RaltoUwp_Frame_GetRect(target, &r);
    CHECK(SameRect(r, mr));
    CHECK(DataEqualsCrop(target, expect, MW, 0, 0, MW, MH));
    /* A region without data leaves the target as it was. */
    CHECK(DeleteRgn(second));
    CHECK(!RaltoUwp_Frame_Merge(target, 2, window_keys, window_frames, 0, NULL, NULL, second, 1, 1));
    CHECK(DataEqualsCrop(target, expect, MW, 0, 0, MW, MH));
    free(expect);
    CHECK(DeleteRgn(region));
  }
  /* Runs even if some frame was missing, so what was obtained is still given back. The target is
     released directly, the others through the item that delivered them, before those items go. */
  if (target != NULL) RaltoUwp_Frame_Release(target);
  if (fa != NULL) RaltoUwp_Item_ReleaseNextFrame(ma, fa);
  if (fb != NULL) RaltoUwp_Item_ReleaseNextFrame(mb, fb);
  if (fm != NULL) RaltoUwp_Item_ReleaseNextFrame(mm, fm);
  RaltoUwp_Factory_ReleaseItem(factory, ma);
  RaltoUwp_Factory_ReleaseItem(factory, mb);
  RaltoUwp_Factory_ReleaseItem(factory, mm);
  CHECK(wingfx_close_window(wa) == 0);
  CHECK(wingfx_close_window(wb) == 0);
  free(ia);
  free(ib);
}

/* Builds the desktop, tests the refusals, then runs every test on one factory and finally looks
   for leaks. */
int main(void) {
  ID3D11Device* device = NULL;
  CHECK(wingfx_CreateDevice(&device, NULL) == S_OK);
  /* The desktop is emptied before monitors are added, so the tests start from a known layout of
     two. */
  wingfx_reset_desktop();
  CHECK(wingfx_add_monitor(Rect(0, 0, 1920, 1080), 96) != NULL);
  HMONITOR left = wingfx_add_monitor(Rect(-640, 0, 0, 360), 96);
  CHECK(left != NULL);

  /* Gates and null handles. */
  CHECK(RaltoUwp_CreateFactory(device, RALTO_UWP_CALLER_PROOF + 1) == NULL);
  /* Here the proof is right and the device is missing, so each gate is tested apart from the
     other. */
  CHECK(RaltoUwp_CreateFactory(NULL, RALTO_UWP_CALLER_PROOF) == NULL);
  CHECK(RaltoUwp_Item_WaitForNextFrame(NULL, 1) == RALTO_UWP_WAIT_FAILED);
  CHECK(RaltoUwp_Frame_CapturePrintWindow(NULL) == 0);
  CHECK(RaltoUwp_Factory_GetD3DDevice(NULL) == NULL);
  /* There is no result to check; the call passes by returning. */
  RaltoUwp_Frame_GetRect(NULL, NULL);

  RaltoUwpFactory* factory = RaltoUwp_CreateFactory(device, RALTO_UWP_CALLER_PROOF);
  CHECK(factory != NULL);
  if (factory != NULL) {
    CHECK(RaltoUwp_Factory_GetD3DDevice(factory) == device);
    CHECK(RaltoUwp_Factory_GetD3DContext(factory) != NULL);
    TestWindowToMemory(factory);
    TestHighFrameRate(factory);
    TestMonitor(factory, left);
    TestPrintWindow(factory);
    TestMerge(factory, left);
    /* The factory goes before the device, so that the reference count below can reach zero. */
    RaltoUwp_ReleaseFactory(factory);
  }
  /* A non-zero count here would mean that something still holds the device; the next check covers
     the remaining objects. */
  CHECK(wingfx_DeviceRelease(device) == 0);
  CHECK(wingfx_live_objects() == 0);
  if (g_failures != 0) {
    fprintf(stderr, "%d checks failed\n", g_failures);
    /* Returns a fixed 1 rather than the count, which a platform keeping only the low byte would
       report as 0 for 256 failures. */
    return 1;
  }
  printf("c_host: all checks held\n");
  return 0;
}
