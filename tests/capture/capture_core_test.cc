// Platform helpers, and frames filled from capture surfaces or by printing windows.
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "capture_fixture.h"
#include "capture_frame_imp.h"
#include "platform_helpers.h"

namespace {

using namespace ralto_uwp_capture;
using capture_test::CaptureTest;

// ---- helpers ---------------------------------------------------------------------------------

TEST(ScaleHelpers, EvenSizesAndTheDownscaleTolerance) {
  // Results are cut to a whole number and then lowered to an even one: 7 x 0.75 is 5.25, then 5,
  // then 4. IsDownscale ignores only a narrow band around 1, so 0.9995 and 1.0009 count as full
  // size while 0.998 does not. It looks at both sides of 1, which is why 1.5 reports true as well.
  struct {
    float scale;
    bool downscale;
  } tolerance[] = {{1.0f, false}, {0.9995f, false}, {1.0009f, false}, {0.998f, true}, {0.5f, true}, {1.5f, true}};
  for (const auto& c : tolerance) EXPECT_EQ(IsDownscale(c.scale), c.downscale) << c.scale;
  // A NaN or negative factor gives 0, and a product too large for an int stops at 1 << 30, which
  // is still even, instead of overflowing the conversion from float.
  struct {
    int value;
    float scale;
    int even;
  } sizes[] = {{1921, 0.5f, 960}, {3, 1.0f, 2}, {1080, 0.5f, 540}, {1081, 0.5f, 540}, {7, 0.75f, 4},
               {10, std::numeric_limits<float>::quiet_NaN(), 0}, {10, -1.0f, 0}, {5, 1e30f, 1 << 30}};
  for (const auto& c : sizes) EXPECT_EQ(ScaleEven(c.value, c.scale), c.even) << c.value << " x " << c.scale;
  EXPECT_EQ(Even(7), 6);
  // Only the size is scaled; the left and top edges stay where they are. The width 1921 becomes
  // 960 and the height 1081 becomes 540, so the right edge lands at 10 + 960 and the bottom at 20
  // + 540.
  RECT r = ScaleRectEven(RECT{10, 20, 1931, 1101}, 0.5f);
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.top, 20);
  EXPECT_EQ(r.right, 970);
  EXPECT_EQ(r.bottom, 560);
}

TEST(AlignedBuffers, StartOnSixtyFourByteBoundariesAndRefuseOverflow) {
  // Zero bytes must still yield a pointer that can be freed, and 63 and 64 sit on either side of
  // the alignment step.
  for (size_t n : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{1000}, size_t{1} << 20}) {
    auto* p = static_cast<unsigned char*>(AlignedAlloc(n));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    // Writing the full requested length checks that aligning the start did not eat into the usable
    // bytes.
    std::memset(p, 0xAB, n);
    AlignedFree(p);
  }
  EXPECT_EQ(AlignedAlloc(std::numeric_limits<size_t>::max()), nullptr);
  // This size is not the maximum itself, yet making room for the alignment would wrap it: adding
  // 64 to the maximum minus 32 comes out as 31. Without a check, the caller would get a tiny block
  // for a huge request.
  EXPECT_EQ(AlignedAlloc(std::numeric_limits<size_t>::max() - 32), nullptr);
  AlignedFree(nullptr);
}

TEST(CriticalSections, AreReentrantAndFreeOnceEveryEnterLeft) {
  CriticalSection section;
  int counter = 0;
  {
    // Both locks end with this block. If one enter were left unmatched, the thread below would
    // wait for good and join would not return.
    CriticalSectionLock outer(&section);
    CriticalSectionLock inner(&section);  // the same thread again
    ++counter;
  }
  // A second thread is needed to prove the release, because the thread that owns a section can
  // always enter it again and would not notice a missing leave.
  std::thread other([&] {
    CriticalSectionLock lock(&section);
    ++counter;
  });
  other.join();
  EXPECT_EQ(counter, 2);
  section.Delete();
  CriticalSectionLock after(&section);  // a deleted section neither locks nor unlocks
  // The destructor of this lock still runs after the explicit release, and before that of the
  // section, so letting go twice must do no harm either.
  after.Release();
}

// One desktop setup: the DPI of its monitor, which of the two point conversions is switched on,
// and whether the helper can be expected to deliver physical rectangles at all.
struct DpiCase {
  const char* name;
  int dpi;
  bool per_monitor;
  bool logical;
  bool ok;
};

class DpiTest : public CaptureTest, public ::testing::WithParamInterface<DpiCase> {};

// The desktop keeps physical pixels; a process that is not per-monitor aware sees logical ones.
TEST_P(DpiTest, RectanglesComeBackInPhysicalPixels) {
  const DpiCase& c = GetParam();
  // The fixture has already added a monitor at 96 DPI, so the desktop is emptied first and the
  // window can only lie on the monitor with the DPI under test.
  wingfx_reset_desktop();
  ASSERT_NE(wingfx_add_monitor(RECT{0, 0, 1920, 1080}, c.dpi), nullptr);
  platform::settings::Set("os.user32.LogicalToPhysicalPointForPerMonitorDPI", c.per_monitor);
  platform::settings::Set("os.user32.LogicalToPhysicalPoint", c.logical);
  // The edges are multiples of 30, so they survive the trip to logical pixels and back without
  // rounding: 150 is 100 at 144 DPI and 75 at 192 DPI. Other edges could come back one pixel off
  // and break the exact comparisons below.
  HWND w = wingfx_create_window("A", RECT{150, 300, 450, 600}, RECT{180, 330, 420, 570}, 0);
  DpiHelper helper;
  RECT r{};
  RECT client{};
  EXPECT_EQ(helper.WindowRectPhysical(w, &r), c.ok);
  EXPECT_EQ(helper.ClientRectPhysical(w, &client), c.ok);
  if (c.ok) {
    EXPECT_EQ(r.left, 150);
    EXPECT_EQ(r.top, 300);
    EXPECT_EQ(r.right, 450);
    EXPECT_EQ(r.bottom, 600);
    EXPECT_EQ(client.left, 180);
    EXPECT_EQ(client.bottom, 570);
  }
  // A missing output rectangle or a null window must be reported as failure in every row,
  // including those where conversion works.
  EXPECT_FALSE(helper.WindowRectPhysical(w, nullptr));
  EXPECT_FALSE(helper.WindowRectPhysical(nullptr, &r));
}

// At 96 DPI logical and physical pixels are the same, so the helper succeeds with both conversions
// off. At a higher DPI either conversion alone is enough, but with neither the call has to fail
// instead of passing logical numbers off as physical ones.
INSTANTIATE_TEST_SUITE_P(Combinations, DpiTest,
                         ::testing::Values(DpiCase{"at96_both", 96, true, true, true},
                                           DpiCase{"at96_none", 96, false, false, true},
                                           DpiCase{"at144_per_monitor", 144, true, false, true},
                                           DpiCase{"at144_logical_only", 144, false, true, true},
                                           DpiCase{"at144_none", 144, false, false, false},
                                           DpiCase{"at192_logical_only", 192, false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The version numbers as the system would report them, a server flag, a switch that makes the
// query fail, and the code expected from them.
struct VersionCase {
  const char* name;
  int major, minor, build, platform;
  bool server, fail;
  int code;
};

class VersionTest : public CaptureTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionTest, CodeFollowsTheVersion) {
  const VersionCase& c = GetParam();
  platform::settings::Set("os.version.major", c.major);
  platform::settings::Set("os.version.minor", c.minor);
  platform::settings::Set("os.version.build", c.build);
  platform::settings::Set("os.version.platform", c.platform);
  platform::settings::Set("os.version.server", c.server);
  platform::settings::Set("os.version.fail", c.fail);
  EXPECT_EQ(GetOsVersionCode(), c.code);
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionTest,
                         ::testing::Values(VersionCase{"win10", 10, 0, 19045, 2, false, false, 100},
                                           VersionCase{"win11", 10, 0, 22000, 2, false, false, 101},
                                           VersionCase{"server2022", 10, 0, 20348, 2, true, false, 100},
                                           VersionCase{"server_late_build", 10, 0, 26100, 2, true, false, 100},
                                           VersionCase{"win7", 6, 1, 7601, 2, false, false, 61},
                                           VersionCase{"win81", 6, 3, 9600, 2, false, false, 63},
                                           VersionCase{"nt4", 4, 0, 1381, 2, false, false, 0},
                                           VersionCase{"not_nt", 10, 0, 19045, 1, false, false, 0},
                                           VersionCase{"call_fails", 10, 0, 19045, 2, false, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both registry values are kept as Json::Value so that a row can change their type as well as
// their content, or leave them null to get the default.
struct ReleaseCase {
  const char* name;
  Json::Value major;
  Json::Value id;
  uint32_t release;
};

class ReleaseIdTest : public CaptureTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleaseIdTest, ReadFromTheRegistry) {
  const ReleaseCase& c = GetParam();
  platform::settings::Set("os.release.major", c.major);
  platform::settings::Set("os.release.id", c.id);
  EXPECT_EQ(GetWindowsReleaseId(), c.release);
}

// The id must be text and may be hexadecimal: 0x7D0 is 7 x 256 + 13 x 16, or 2000. The same 1903
// stored as a number instead of text yields 0, as does text that is no number. A major version
// that is absent or below 10 also gives 0, even when the id itself is good.
INSTANTIATE_TEST_SUITE_P(Registry, ReleaseIdTest,
                         ::testing::Values(ReleaseCase{"r1903", 10, "1903", 1903},
                                           ReleaseCase{"default", Json::Value(), Json::Value(), 2009},
                                           ReleaseCase{"hex_text", 10, "0x7D0", 2000},
                                           ReleaseCase{"major_missing", "absent", "1903", 0},
                                           ReleaseCase{"major_below_10", 6, "1903", 0},
                                           ReleaseCase{"id_missing", 10, 1903, 0},
                                           ReleaseCase{"id_not_a_number", 10, "abc", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, ElevationFollowsTheTokenAndOldSystems) {
  // A token that cannot be read counts as not elevated, even where the setting says it is. Version
  // 5.1 predates elevation, so there the process counts as elevated whatever the setting says.
  struct {
    int major;
    int minor;
    Json::Value elevated;
    bool token_fails;
    bool want;
  } cases[] = {{10, 0, true, false, true}, {10, 0, false, false, false}, {10, 0, true, true, false},
               {5, 1, false, false, true}};
  for (const auto& c : cases) {
    // SetUp clears the cached facts only once per test, so each row has to do it again or it could
    // be answered with the version and elevation of the row before.
    ResetCachedOsFacts();
    platform::settings::Set("os.version.major", c.major);
    platform::settings::Set("os.version.minor", c.minor);
    platform::settings::Set("os.elevated", c.elevated);
    platform::settings::Set("os.token.fail", c.token_fails);
    EXPECT_EQ(IsProcessElevated(), c.want) << c.major << "." << c.minor;
  }
}

// ---- frames from surfaces ----------------------------------------------------------------------

struct GeometryCase {
  const char* name;
  RECT window;
  RECT client;
  int surface_w, surface_h;
  bool client_only;
  bool ok;
  RECT rect;         // expected screen rectangle
  int crop_x, crop_y;  // where the image comes from in the surface
};

class SurfaceGeometryTest : public CaptureTest, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(SurfaceGeometryTest, FrameHoldsTheExpectedCrop) {
  const GeometryCase& c = GetParam();
  HWND w = wingfx_create_window("A", c.window, c.client, 0);
  std::vector<uint32_t> img = capture_test::Image(c.surface_w, c.surface_h, 9);
  ID3D11Texture2D* surface = Surface(c.surface_w, c.surface_h, img);
  // Each case runs with and without a copy in system memory. The texture must hold the same pixels
  // both times; only GetData differs.
  for (bool to_memory : {true, false}) {
    // A new frame for each mode starts without a texture or buffer, so the null check on GetData
    // further down cannot be upset by the memory pass.
    capture_frame_imp frame(device_, context_, nullptr, w, c.client_only, false);
    ASSERT_EQ(frame.UpdateFromSurface(surface, c.client_only, to_memory, 1.0f), c.ok);
    // A refused update promises nothing about size or pixels, so the remaining checks apply only
    // to rows that succeed.
    if (!c.ok) continue;
    const int fw = c.rect.right - c.rect.left, fh = c.rect.bottom - c.rect.top;
    EXPECT_EQ(frame.GetWidth(), fw);
    EXPECT_EQ(frame.GetHeight(), fh);
    // Rows are packed at four bytes per pixel with no padding, which ReadData relies on when it
    // copies the whole image in one piece.
    EXPECT_EQ(frame.GetPitch(), fw * 4);
    EXPECT_EQ(frame.GetSize(), fw * 4 * fh);
    EXPECT_EQ(frame.GetRect()->left, c.rect.left);
    EXPECT_EQ(frame.GetRect()->top, c.rect.top);
    EXPECT_EQ(frame.GetRect()->right, c.rect.right);
    EXPECT_EQ(frame.GetRect()->bottom, c.rect.bottom);
    std::vector<uint32_t> want = capture_test::Crop(img, c.surface_w, c.crop_x, c.crop_y, fw, fh);
    EXPECT_EQ(capture_test::ReadTexture(frame.GetTexture2D(), fw, fh), want);
    if (to_memory) {
      EXPECT_EQ(capture_test::ReadData(frame.GetData(), fw, fh), want);
    } else {
      EXPECT_EQ(frame.GetData(), nullptr);
    }
    // A second update with nothing changed reuses the texture.
    ID3D11Texture2D* before = frame.GetTexture2D();
    // The return value is checked before the pointer comparison, since a failed update could leave
    // the old texture in place and make the reuse look right.
    ASSERT_TRUE(frame.UpdateFromSurface(surface, c.client_only, to_memory, 1.0f));
    EXPECT_EQ(frame.GetTexture2D(), before);
  }
  surface->Release();
}

// A surface larger than its window is taken as centred on it: 210 x 126 against 200 x 120 leaves
// margins of 5 and 3. Client offsets add to those, so 8 and 30 become 13 and 33. A smaller surface
// limits the size, and odd sizes drop their last column or row: 199 becomes 198 and the right edge
// moves to 298. An edge at -15360 is still accepted while -15361 is not, a width of 4133 is
// refused, and so is a client area that starts left of its window.
INSTANTIATE_TEST_SUITE_P(
    Windows, SurfaceGeometryTest,
    ::testing::Values(
        GeometryCase{"same_size", {100, 50, 300, 170}, {100, 50, 300, 170}, 200, 120, false, true, {100, 50, 300, 170}, 0, 0},
        GeometryCase{"one_narrower", {100, 50, 300, 170}, {100, 50, 300, 170}, 199, 120, false, true, {100, 50, 298, 170}, 0, 0},
        GeometryCase{"wider_and_taller", {100, 50, 300, 170}, {100, 50, 300, 170}, 210, 126, false, true, {100, 50, 300, 170}, 5, 3},
        GeometryCase{"odd_sizes", {100, 50, 301, 171}, {100, 50, 301, 171}, 201, 121, false, true, {100, 50, 300, 170}, 0, 0},
        GeometryCase{"client_margins", {100, 50, 300, 170}, {108, 80, 292, 162}, 200, 120, true, true, {108, 80, 292, 162}, 8, 30},
        GeometryCase{"client_in_wider_surface", {100, 50, 300, 170}, {108, 80, 292, 162}, 210, 126, true, true, {108, 80, 292, 162}, 13, 33},
        GeometryCase{"client_odd", {100, 50, 300, 170}, {107, 79, 292, 162}, 200, 120, true, true, {107, 79, 291, 161}, 7, 29},
        GeometryCase{"left_out_of_range", {-15361, 0, -15161, 100}, {-15361, 0, -15161, 100}, 200, 100, false, false, {}, 0, 0},
        GeometryCase{"top_at_limit", {0, -15360, 200, -15260}, {0, -15360, 200, -15260}, 200, 100, false, true, {0, -15360, 200, -15260}, 0, 0},
        GeometryCase{"too_wide", {0, 0, 4133, 100}, {0, 0, 4133, 100}, 4133, 100, false, false, {}, 0, 0},
        GeometryCase{"client_outside_window", {100, 50, 300, 170}, {90, 50, 300, 170}, 200, 120, true, false, {}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, MonitorFramesShowTheWholeMonitor) {
  // A monitor left of the primary one has negative coordinates, which must reach the frame
  // rectangle unchanged: it runs from -640 to 0.
  HMONITOR left = wingfx_add_monitor(RECT{-640, 0, 0, 360}, 96);
  std::vector<uint32_t> img = capture_test::Image(640, 360, 4);
  ID3D11Texture2D* surface = Surface(640, 360, img);
  capture_frame_imp frame(device_, context_, left, nullptr, false, false);
  ASSERT_TRUE(frame.UpdateFromSurface(surface, false, true, 1.0f));
  EXPECT_EQ(frame.GetRect()->left, -640);
  EXPECT_EQ(frame.GetRect()->right, 0);
  EXPECT_EQ(capture_test::ReadData(frame.GetData(), 640, 360), img);
  surface->Release();
}

TEST_F(CaptureTest, DownscaledFramesHaveTheScaledSize) {
  HWND w = wingfx_create_window("A", RECT{0, 0, 1921, 1081}, RECT{0, 0, 1921, 1081}, 0);
  std::vector<uint32_t> img = capture_test::Image(1921, 1081, 1);
  ID3D11Texture2D* surface = Surface(1921, 1081, img);
  capture_frame_imp frame(device_, context_, nullptr, w, false, false);
  // Half of 1921 x 1081 is 960.5 x 540.5, which is cut to the even size 960 x 540.
  ASSERT_TRUE(frame.UpdateFromSurface(surface, false, false, 0.5f));
  D3D11_TEXTURE2D_DESC d;
  frame.GetTexture2D()->GetDesc(&d);
  EXPECT_EQ(d.Width, 960u);
  EXPECT_EQ(d.Height, 540u);
  // Beyond the device's largest texture the update fails instead of overflowing.
  capture_frame_imp huge(device_, context_, nullptr, w, false, false);
  EXPECT_FALSE(huge.UpdateFromSurface(surface, false, false, 1e9f));
  surface->Release();
}

TEST_F(CaptureTest, DownscaledMemoryAndBlendFramesAreFilled) {
  HWND w = wingfx_create_window("A", RECT{0, 0, 64, 32}, RECT{0, 0, 64, 32}, 0);
  std::vector<uint32_t> img = capture_test::Image(64, 32, 2);
  ID3D11Texture2D* surface = Surface(64, 32, img);
  capture_frame_imp memory(device_, context_, nullptr, w, false, false);
  // At half size the pitch shrinks with the frame: 32 pixels of four bytes make 128. Halve
  // computes the expected pixels on the CPU, so the scaler has to match its rounding exactly.
  ASSERT_TRUE(memory.UpdateFromSurface(surface, false, true, 0.5f));
  EXPECT_EQ(memory.GetWidth(), 32);
  EXPECT_EQ(memory.GetHeight(), 16);
  EXPECT_EQ(memory.GetPitch(), 128);
  EXPECT_EQ(capture_test::ReadData(memory.GetData(), 32, 16), capture_test::Halve(img, 64, 32));
  capture_frame_imp blend(device_, context_, nullptr, w, false, true);
  ASSERT_TRUE(blend.UpdateFromSurface(surface, false, false, 0.5f));
  EXPECT_EQ(capture_test::ReadTexture(blend.GetTexture2D(), 32, 16), capture_test::Halve(img, 64, 32));
  // Back at full size, the same frames hold the crop again.
  ASSERT_TRUE(memory.UpdateFromSurface(surface, false, true, 1.0f));
  EXPECT_EQ(capture_test::ReadData(memory.GetData(), 64, 32), img);
  surface->Release();
}

TEST_F(CaptureTest, SurfacesOfALostDeviceFailTheUpdate) {
  HWND w = wingfx_create_window("A", RECT{0, 0, 64, 32}, RECT{0, 0, 64, 32}, 0);
  std::vector<uint32_t> img = capture_test::Image(64, 32, 2);
  ID3D11Texture2D* surface = Surface(64, 32, img);
  capture_frame_imp frame(device_, context_, nullptr, w, false, false);
  // The device is removed only after the surface and the frame exist, so it is the update that
  // meets the loss and not the setup. Both the plain copy and the scaled path are tried.
  wingfx_remove_device(device_);
  EXPECT_FALSE(frame.UpdateFromSurface(surface, false, true, 1.0f));
  EXPECT_FALSE(frame.UpdateFromSurface(surface, false, false, 0.5f));
  EXPECT_EQ(frame.GetData(), nullptr);
  // Releasing still matters on a lost device, because TearDown expects the device's last reference
  // to go and the object count to return to its start.
  surface->Release();
}

// ---- print-window frames -----------------------------------------------------------------------

class PrintTest : public CaptureTest {
 protected:
  // A window whose content has blank columns on the left and rows at the top.
  HWND BorderedWindow(int w, int h, int blank_left, int blank_top, RECT at = RECT{300, 200, 0, 0}) {
    // Only the left and top of the position are used; the size comes from w and h. Window and
    // client rectangles are equal, so there is no frame around the content to account for.
    HWND win = wingfx_create_window("P", RECT{at.left, at.top, at.left + w, at.top + h},
                                    RECT{at.left, at.top, at.left + w, at.top + h}, 0);
    Show(win, w, h, blank_left, blank_top);
    return win;
  }
  // Also used alone to change the content of an existing window. img_ keeps the last picture
  // shown, which the tests crop to get the expected pixels.
  void Show(HWND win, int w, int h, int blank_left, int blank_top) {
    img_ = capture_test::Image(w, h, 5);
    // Blank pixels alternate between transparent and opaque black, so a scan that compared whole
    // pixel values with 0 would stop too early; the colour must decide, not the alpha.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (x < blank_left || y < blank_top) img_[static_cast<size_t>(y) * w + x] = (x % 3 == 0) ? 0u : 0xFF000000u;
    Present(win, img_, w, h);
  }
  std::vector<uint32_t> img_;
};

TEST_F(PrintTest, BlankRunsLongerThanEighteenCutOneMore) {
  // Up to 18 blank columns are cut exactly. From 19 on one more goes, so with 19 blank columns the
  // first column of content is lost too and the cut is 20.
  struct {
    int blank;
    int cut;
  } cases[] = {{0, 0}, {5, 5}, {18, 18}, {19, 20}, {40, 41}};
  for (const auto& c : cases) {
    HWND w = BorderedWindow(200, 60, c.blank, 0);
    capture_frame_imp frame(device_, context_, nullptr, w, false, false);
    ASSERT_EQ(frame.CapturePrintWindow(), capture_frame_imp::kPrintCaptured);
    // The 8 blank columns the print target adds on the right are cut as well.
    EXPECT_EQ(frame.GetWidth(), 200 + 8 - c.cut - 8) << c.blank;
    EXPECT_EQ(frame.GetRect()->left, 300 + c.cut);
    EXPECT_EQ(capture_test::ReadTexture(frame.GetTexture2D(), frame.GetWidth(), 60),
              capture_test::Crop(img_, 200, c.cut, 0, frame.GetWidth(), 60));
    // Printed frames are delivered as a texture only, so size and data stay empty although the
    // capture succeeded.
    EXPECT_EQ(frame.GetSize(), 0);
    EXPECT_EQ(frame.GetData(), nullptr);
    wingfx_close_window(w);
  }
}

TEST_F(PrintTest, AnEntirelyBlankTopCutsNothing) {
  // Half of the 240 rows are blank. Instead of removing them all, the capture leaves the height
  // and the top edge alone.
  HWND w = BorderedWindow(120, 240, 0, 120);
  capture_frame_imp frame(device_, context_, nullptr, w, false, false);
  ASSERT_EQ(frame.CapturePrintWindow(), capture_frame_imp::kPrintCaptured);
  EXPECT_EQ(frame.GetHeight(), 240);
  EXPECT_EQ(frame.GetRect()->top, 200);
}

TEST_F(PrintTest, UnusableAndSkippedWindows) {
  // A window that is too large or too far out is skipped, whereas one without any width is
  // unusable.
  struct {
    const char* name;
    RECT rect;
    int result;
  } cases[] = {{"too_wide", {0, 0, 4133, 100}, capture_frame_imp::kPrintSkipped},
               {"zero_width", {10, 10, 10, 100}, capture_frame_imp::kPrintUnusable},
               {"far_left", {-15361, 0, -15261, 100}, capture_frame_imp::kPrintSkipped}};
  for (const auto& c : cases) {
    HWND w = wingfx_create_window("P", c.rect, c.rect, 0);
    capture_frame_imp frame(device_, context_, nullptr, w, false, false);
    EXPECT_EQ(frame.CapturePrintWindow(), c.result) << c.name;
  }
  HWND w = BorderedWindow(50, 50, 0, 0);
  capture_frame_imp frame(device_, context_, nullptr, w, false, false);
  ASSERT_EQ(wingfx_set_minimized(w, 1), 0);
  EXPECT_EQ(frame.CapturePrintWindow(), capture_frame_imp::kPrintSkipped);
  // The window is restored before it is hidden, so the next skip can come only from its
  // visibility. Once closed, the same frame reports unusable, which sets a window that is gone
  // apart from one that may come back.
  ASSERT_EQ(wingfx_set_minimized(w, 0), 0);
  ASSERT_EQ(wingfx_set_visible(w, 0), 0);
  EXPECT_EQ(frame.CapturePrintWindow(), capture_frame_imp::kPrintSkipped);
  ASSERT_EQ(wingfx_close_window(w), 0);
  EXPECT_EQ(frame.CapturePrintWindow(), capture_frame_imp::kPrintUnusable);
}

TEST_F(PrintTest, TwentyOneFailuresInARowArePersistent) {
  HWND w = BorderedWindow(50, 50, 0, 0);
  capture_frame_imp frame(device_, context_, nullptr, w, false, false);
  wingfx_fail_print_window(21);
  // The first 20 failures are reported as skips, and only the 21st in a row is called failing. The
  // capture after that succeeds because the forced failures are used up.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(frame.CapturePrintWindow(), capture_frame_imp::kPrintSkipped) << i;
  EXPECT_EQ(frame.CapturePrintWindow(), capture_frame_imp::kPrintFailing);
  EXPECT_EQ(frame.CapturePrintWindow(), capture_frame_imp::kPrintCaptured);
  wingfx_fail_print_window(1);
  EXPECT_EQ(frame.CapturePrintWindow(), capture_frame_imp::kPrintSkipped);  // the count was cleared
}

TEST_F(PrintTest, StableTrimsAreKeptUntilTheWindowMoves) {
  HWND w = BorderedWindow(200, 60, 10, 0);
  capture_frame_imp frame(device_, context_, nullptr, w, false, false);
  // Repeating the same result lets the frame settle on its trim of 10 columns, which the next
  // capture then uses without looking at the pixels.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(frame.CapturePrintWindow(), capture_frame_imp::kPrintCaptured);
  EXPECT_EQ(frame.GetWidth(), 190);
  Show(w, 200, 60, 14, 0);  // the border grows, the window stays
  ASSERT_EQ(frame.CapturePrintWindow(), capture_frame_imp::kPrintCaptured);
  EXPECT_EQ(frame.GetWidth(), 190);  // four identical results: no more scanning
  // The size stays 200 x 60, so the change of position alone has to bring the scan back. It now
  // finds the border of 14: 200 - 14 is 186, and the left edge is 310 + 14.
  ASSERT_EQ(wingfx_move_window(w, RECT{310, 200, 510, 260}, RECT{310, 200, 510, 260}), 0);
  ASSERT_EQ(frame.CapturePrintWindow(), capture_frame_imp::kPrintCaptured);
  EXPECT_EQ(frame.GetWidth(), 186);
  EXPECT_EQ(frame.GetRect()->left, 324);
}

}  // namespace
