// Merging frames into one target, checked against a painter's reference computed here: the target
// cleared to transparent black, backgrounds copied in key order, then window frames in the order
// the desktop stacks them, opaque frames copied and blend frames laid over what is there
// (premultiplied over, rounded as the device rounds) inside the region's rectangles only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture_fixture.h"
#include "capture_frame_imp.h"

namespace {

using capture_test::CaptureTest;
using ralto_uwp_capture::capture_frame_imp;
using ralto_uwp_capture::capture_frame_inf;
using FrameMap = std::map<uintptr_t, capture_frame_inf*>;

uintptr_t Key(HWND window) { return reinterpret_cast<uintptr_t>(window); }

uint32_t Over(uint32_t src, uint32_t dst) {
  const uint32_t inv = 255 - (src >> 24);
  uint32_t out = 0;
  for (int c = 0; c < 4; ++c) {
    const uint32_t s = (src >> (8 * c)) & 0xFFu, d = (dst >> (8 * c)) & 0xFFu;
    out |= std::min<uint32_t>(255, s + (d * inv + 127) / 255) << (8 * c);
  }
  return out;
}

// A half-transparent premultiplied pattern: alpha 0x80, colours at most the alpha.
std::vector<uint32_t> Translucent(int w, int h, int seed) {
  std::vector<uint32_t> img = capture_test::Image(w, h, seed);
  for (uint32_t& px : img) px = 0x80000000u | (px & 0x007F7F7Fu);
  return img;
}

// What the merge should produce over the box `rect`.
struct Painter {
  RECT rect;
  std::vector<uint32_t> px;

  explicit Painter(RECT r) : rect(r), px(static_cast<size_t>(r.right - r.left) * (r.bottom - r.top), 0) {}
  int Width() const { return rect.right - rect.left; }

  // Copies the part of `img` (texture tw x th shown at `at`) inside the box and inside the texture.
  void Copy(RECT at, const std::vector<uint32_t>& img, int tw, int th) {
    for (LONG y = std::max(at.top, rect.top); y < std::min(at.bottom, rect.bottom); ++y) {
      for (LONG x = std::max(at.left, rect.left); x < std::min(at.right, rect.right); ++x) {
        const LONG sx = x - at.left, sy = y - at.top;
        if (sx >= tw || sy >= th) continue;
        px[static_cast<size_t>(y - rect.top) * Width() + (x - rect.left)] = img[static_cast<size_t>(sy) * tw + sx];
      }
    }
  }
  // Lays `img` (shown at `at`, one texel per pixel) over the picture inside the region's rectangles.
  void Blend(RECT at, const std::vector<uint32_t>& img, const std::vector<RECT>& region) {
    const int w = at.right - at.left;
    for (LONG y = std::max(at.top, rect.top); y < std::min(at.bottom, rect.bottom); ++y) {
      for (LONG x = std::max(at.left, rect.left); x < std::min(at.right, rect.right); ++x) {
        bool inside = false;
        for (const RECT& r : region) inside = inside || (x >= r.left && x < r.right && y >= r.top && y < r.bottom);
        if (!inside) continue;
        uint32_t& d = px[static_cast<size_t>(y - rect.top) * Width() + (x - rect.left)];
        d = Over(img[static_cast<size_t>(y - at.top) * w + (x - at.left)], d);
      }
    }
  }
};

class MergeTest : public CaptureTest {
 protected:
  struct Source {
    HWND window;
    RECT rect;
    std::vector<uint32_t> img;
    bool blend;
    std::unique_ptr<capture_frame_imp> frame;
  };

  void TearDown() override {
    sources_.clear();
    for (HRGN r : regions_) DeleteRgn(r);
    CaptureTest::TearDown();
  }

  // A window at `rect` with a frame captured from it (opaque pattern, or translucent for blend).
  Source& AddWindow(const char* class_name, RECT rect, int seed, bool blend, bool topmost = false,
                    bool to_memory = false) {
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;
    HWND window = wingfx_create_window(class_name, rect, rect, topmost ? 1 : 0);
    EXPECT_NE(window, nullptr);
    std::vector<uint32_t> img = blend ? Translucent(w, h, seed) : capture_test::Image(w, h, seed);
    auto frame = std::make_unique<capture_frame_imp>(device_, context_, nullptr, window, false, blend);
    ID3D11Texture2D* surface = Surface(w, h, img);
    EXPECT_TRUE(frame->UpdateFromSurface(surface, false, to_memory, 1.0f));
    surface->Release();
    sources_.push_back(Source{window, rect, std::move(img), blend, std::move(frame)});
    return sources_.back();
  }

  HRGN Region(std::initializer_list<RECT> rects) {
    HRGN out = CreateRectRgn(0, 0, 0, 0);
    for (const RECT& r : rects) {
      HRGN one = CreateRectRgn(r.left, r.top, r.right, r.bottom);
      EXPECT_NE(CombineRgn(out, out, one, RGN_OR), RGN_ERROR);
      DeleteRgn(one);
    }
    regions_.push_back(out);
    return out;
  }

  static void Paint(Painter* p, const Source& s, const std::vector<RECT>& region) {
    if (s.blend) {
      p->Blend(s.rect, s.img, region);
    } else {
      p->Copy(s.rect, s.img, s.rect.right - s.rect.left, s.rect.bottom - s.rect.top);
    }
  }

  static void ExpectPicture(capture_frame_imp& target, const Painter& want, bool to_memory) {
    const int w = want.Width(), h = want.rect.bottom - want.rect.top;
    ASSERT_EQ(target.GetWidth(), w);
    ASSERT_EQ(target.GetHeight(), h);
    EXPECT_EQ(capture_test::ReadTexture(target.GetTexture2D(), w, h), want.px);
    if (to_memory) {
      EXPECT_EQ(target.GetPitch(), w * 4);
      EXPECT_EQ(capture_test::ReadData(target.GetData(), w, h), want.px);
    }
  }

  std::deque<Source> sources_;  // references stay valid as it grows
  std::vector<HRGN> regions_;
};

TEST_F(MergeTest, BackgroundsThenWindowsInStackingOrder) {
  // A background partly outside the box, three overlapping windows; the first one created is raised
  // to the top, so key order and stacking order differ.
  Source& back = AddWindow("Back", RECT{-20, -10, 60, 50}, 1, false);
  Source& a = AddWindow("A", RECT{4, 2, 28, 22}, 2, false);
  Source& b = AddWindow("B", RECT{14, 8, 38, 30}, 3, false);
  Source& c = AddWindow("C", RECT{22, 14, 70, 44}, 4, false);  // partly outside the box
  ASSERT_EQ(wingfx_set_foreground(a.window), 0);
  const RECT box{0, 0, 48, 36};
  HRGN region = Region({box});
  capture_frame_imp target(device_, context_, nullptr, nullptr, false, false);
  FrameMap windows{{Key(a.window), a.frame.get()}, {Key(b.window), b.frame.get()}, {Key(c.window), c.frame.get()}};
  FrameMap backgrounds{{1, back.frame.get()}};
  for (bool to_memory : {true, false}) {
    ASSERT_TRUE(target.Merge(windows, backgrounds, region, true, to_memory));
    Painter want(box);
    Paint(&want, back, {box});
    for (const Source* s : {&b, &c, &a}) Paint(&want, *s, {box});
    ExpectPicture(target, want, to_memory);
    EXPECT_EQ(target.GetRect()->left, 0);
    EXPECT_EQ(target.GetRect()->bottom, 36);
    RECT kept{};
    EXPECT_EQ(GetRgnBox(target.GetRgn(), &kept), SIMPLEREGION);
    EXPECT_EQ(kept.right, 48);
  }
}

TEST_F(MergeTest, BlendFramesBlendOnlyInsideTheRegionsRectangles) {
  Source& back = AddWindow("Back", RECT{0, 0, 40, 30}, 5, false);
  Source& glass = AddWindow("Glass", RECT{6, 4, 34, 26}, 6, true);
  Source& memory_glass = AddWindow("Glass2", RECT{20, 10, 40, 30}, 7, true, false, true);
  // A blend frame captured to memory keeps its view and fills its CPU copy.
  EXPECT_EQ(capture_test::ReadData(memory_glass.frame->GetData(), 20, 20), memory_glass.img);
  const std::vector<RECT> rects = {RECT{0, 0, 16, 12}, RECT{24, 18, 40, 30}};
  HRGN region = Region({rects[0], rects[1]});
  RECT box{};
  ASSERT_EQ(GetRgnBox(region, &box), COMPLEXREGION);
  capture_frame_imp target(device_, context_, nullptr, nullptr, false, false);
  FrameMap windows{{Key(glass.window), glass.frame.get()}, {Key(memory_glass.window), memory_glass.frame.get()}};
  ASSERT_TRUE(target.Merge(windows, {{Key(back.window), back.frame.get()}}, region, true, true));
  Painter want(box);
  Paint(&want, back, rects);
  Paint(&want, glass, rects);
  Paint(&want, memory_glass, rects);
  ExpectPicture(target, want, true);
}

TEST_F(MergeTest, TaskManagerAndForegroundAreDeferred) {
  // Stacking, bottom first: task manager (topmost), T (topmost); the ordinary windows below them.
  Source& tm = AddWindow("TaskManagerWindow", RECT{0, 0, 20, 16}, 1, false, true);
  Source& t = AddWindow("T", RECT{6, 4, 26, 20}, 2, false, true);
  Source& o = AddWindow("O", RECT{12, 8, 32, 24}, 3, false);
  Source& hidden_fg = AddWindow("F", RECT{3, 10, 23, 26}, 4, false);
  Source& hidden = AddWindow("H", RECT{16, 2, 36, 18}, 5, false);
  ASSERT_EQ(wingfx_set_foreground(hidden_fg.window), 0);
  ASSERT_EQ(wingfx_set_visible(hidden_fg.window, 0), 0);
  ASSERT_EQ(wingfx_set_visible(hidden.window, 0), 0);
  const RECT box{0, 0, 40, 30};
  capture_frame_imp target(device_, context_, nullptr, nullptr, false, false);
  FrameMap windows;
  for (const Source& s : sources_) windows[Key(s.window)] = s.frame.get();
  ASSERT_TRUE(target.Merge(windows, {}, Region({box}), true, true));
  // Shown windows bottom-up without the task manager; the hidden one in key order; then the
  // deferred ones from the last deferred: the foreground window, then the task manager.
  Painter want(box);
  for (const Source* s : {&o, &t, &hidden, &hidden_fg, &tm}) Paint(&want, *s, {box});
  ExpectPicture(target, want, true);
}

TEST_F(MergeTest, HandlesThatDifferOnlyAboveBitThirtyOneStayApart) {
  Source& a = AddWindow("A", RECT{0, 0, 16, 12}, 1, false);
  Source& b = AddWindow("B", RECT{16, 0, 32, 12}, 2, false);
  ASSERT_EQ(wingfx_set_visible(b.window, 0), 0);
  // b's frame under a key equal to a's handle in its low 32 bits (not a window: the leftover pass).
  const uintptr_t twin = Key(a.window) + (uintptr_t{1} << 32);
  const RECT box{0, 0, 32, 12};
  capture_frame_imp target(device_, context_, nullptr, nullptr, false, false);
  ASSERT_TRUE(target.Merge({{Key(a.window), a.frame.get()}, {twin, b.frame.get()}}, {}, Region({box}), true, true));
  Painter want(box);
  Paint(&want, a, {box});
  Paint(&want, b, {box});
  ExpectPicture(target, want, true);
}

TEST_F(MergeTest, ReuseWithoutClearKeepsThePicture) {
  Source& a = AddWindow("A", RECT{0, 0, 24, 16}, 1, false);
  Source& b = AddWindow("B", RECT{40, 20, 64, 36}, 2, false);
  Source& c = AddWindow("C", RECT{10, 6, 30, 18}, 3, false);
  capture_frame_imp target(device_, context_, nullptr, nullptr, false, false);
  const RECT first{0, 0, 32, 20};
  const RECT elsewhere{40, 20, 72, 40};
  ASSERT_TRUE(target.Merge({{Key(a.window), a.frame.get()}}, {}, Region({first}), true, true));
  // A box of the same size elsewhere with clear off: the picture, rect and region stay, and the
  // new frame is drawn over them at the old rect.
  ASSERT_TRUE(target.Merge({{Key(c.window), c.frame.get()}}, {}, Region({elsewhere}), false, true));
  Painter want(first);
  Paint(&want, a, {first});
  Paint(&want, c, {first});
  EXPECT_EQ(target.GetRect()->left, 0);
  RECT kept{};
  ASSERT_EQ(GetRgnBox(target.GetRgn(), &kept), SIMPLEREGION);
  EXPECT_EQ(kept.left, 0);
  ExpectPicture(target, want, true);
  // Clear on: a fresh picture at the new rect.
  ASSERT_TRUE(target.Merge({{Key(b.window), b.frame.get()}}, {}, Region({elsewhere}), true, true));
  Painter fresh(elsewhere);
  Paint(&fresh, b, {elsewhere});
  ExpectPicture(target, fresh, true);
}

TEST_F(MergeTest, ATargetWithoutCpuCopyIsMadeAnew) {
  Source& a = AddWindow("A", RECT{0, 0, 24, 16}, 1, false);
  Source& b = AddWindow("B", RECT{8, 4, 32, 20}, 2, false);
  capture_frame_imp target(device_, context_, nullptr, nullptr, false, false);
  const RECT box{0, 0, 32, 20};
  ASSERT_TRUE(target.Merge({{Key(a.window), a.frame.get()}}, {}, Region({box}), false, false));
  EXPECT_EQ(target.GetData(), nullptr);
  ASSERT_TRUE(target.Merge({{Key(b.window), b.frame.get()}}, {}, Region({box}), false, false));
  Painter want(box);
  Paint(&want, b, {box});
  ExpectPicture(target, want, false);
}

TEST_F(MergeTest, SourcesAreReadOnlyWhereTheyHoldPixels) {
  // A downscaled frame's texture is half its rectangle: only that part is copied. A frame never
  // filled and the target itself are skipped.
  const RECT rect{0, 0, 32, 24};
  HWND w = wingfx_create_window("S", rect, rect, 0);
  std::vector<uint32_t> img = capture_test::Image(32, 24, 3);
  ID3D11Texture2D* surface = Surface(32, 24, img);
  capture_frame_imp small(device_, context_, nullptr, w, false, false);
  ASSERT_TRUE(small.UpdateFromSurface(surface, false, false, 0.5f));
  surface->Release();
  capture_frame_imp empty(device_, context_, nullptr, w, false, false);
  capture_frame_imp target(device_, context_, nullptr, nullptr, false, false);
  const int messages = wingfx_debug_message_count(device_);
  ASSERT_TRUE(target.Merge(
      {{Key(w), &small}, {Key(w) + (uintptr_t{1} << 40), &empty}, {Key(w) + (uintptr_t{1} << 41), &target}}, {},
      Region({rect}), true, true));
  EXPECT_EQ(wingfx_debug_message_count(device_), messages);  // no copy was refused
  Painter want(rect);
  want.Copy(rect, capture_test::Halve(img, 32, 24), 16, 12);
  ExpectPicture(target, want, true);
}

// The blend pipeline is made with the target's first textures; when that fails the merge goes on
// without blend draws, and the pipeline is not tried again for this target.
TEST_F(MergeTest, AFailedPipelineLeavesBlendDrawsEmpty) {
  Source& back = AddWindow("Back", RECT{0, 0, 32, 20}, 1, false);
  Source& glass = AddWindow("Glass", RECT{4, 4, 24, 16}, 2, true);
  struct Arm {
    static void FailNextCreation(void* device) {
      wingfx_fail_next_creation(static_cast<ID3D11Device*>(device), E_FAIL);
    }
  };
  // The first context call of a fresh target's merge comes after its textures are made and before
  // the pipeline is.
  wingfx_hook_next_context_call(device_, &Arm::FailNextCreation, device_);
  capture_frame_imp target(device_, context_, nullptr, nullptr, false, false);
  const RECT box{0, 0, 32, 20};
  FrameMap windows{{Key(glass.window), glass.frame.get()}};
  FrameMap backgrounds{{Key(back.window), back.frame.get()}};
  Painter want(box);
  Paint(&want, back, {box});
  for (bool to_memory : {true, false}) {
    ASSERT_TRUE(target.Merge(windows, backgrounds, Region({box}), true, to_memory));
    ExpectPicture(target, want, to_memory);
  }
}

struct BoxCase {
  const char* name;
  RECT box;
  bool ok;
};

class MergeBoxTest : public MergeTest, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(MergeBoxTest, BoxLimits) {
  const BoxCase& c = GetParam();
  capture_frame_imp target(device_, context_, nullptr, nullptr, false, false);
  EXPECT_EQ(target.Merge({}, {}, Region({c.box}), true, false), c.ok);
  if (!c.ok) {
    EXPECT_EQ(target.GetTexture2D(), nullptr);
    EXPECT_EQ(target.GetWidth(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, MergeBoxTest,
    ::testing::Values(BoxCase{"widest", {0, 0, 8228, 1}, true}, BoxCase{"highest", {0, 0, 1, 8228}, true},
                      BoxCase{"too_wide", {0, 0, 8229, 1}, false}, BoxCase{"too_high", {5, 5, 6, 8234}, false},
                      BoxCase{"left_at_limit", {-15360, 0, -15350, 4}, true},
                      BoxCase{"left_beyond", {-15361, 0, -15350, 4}, false},
                      BoxCase{"top_beyond", {0, -15361, 4, 0}, false}, BoxCase{"empty", {3, 3, 3, 9}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MergeTest, NullRegionLeavesTheTargetUntouched) {
  Source& a = AddWindow("A", RECT{0, 0, 24, 16}, 1, false);
  capture_frame_imp target(device_, context_, nullptr, nullptr, false, false);
  const RECT box{0, 0, 24, 16};
  ASSERT_TRUE(target.Merge({{Key(a.window), a.frame.get()}}, {}, Region({box}), true, true));
  ID3D11Texture2D* texture = target.GetTexture2D();
  uint8_t* data = target.GetData();
  EXPECT_FALSE(target.Merge({}, {}, nullptr, true, true));
  EXPECT_EQ(target.GetTexture2D(), texture);
  EXPECT_EQ(target.GetData(), data);
  Painter want(box);
  Paint(&want, a, {box});
  ExpectPicture(target, want, true);
}

}  // namespace
