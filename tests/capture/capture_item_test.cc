// Capture items and their frame pool, the factory, the C interface and the GPU scaler.
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "RaltoUwpCapture.h"
#include "RaltoUwpCaptureProof.h"
#include "capture_fixture.h"
#include "capture_item_factory.h"
#include "capture_item_imp.h"
#include "ralto_base_render.h"
#include "log/ralto_logger.h"

namespace {

using namespace ralto_uwp_capture;
using capture_test::CaptureTest;
namespace wgc = wingfx::capture;

// Runs capture items from window to pixels: a window gets a known image, deliveries fill the
// item's frames on a handler thread, and the tests compare what the host takes out with what was
// presented. Because delivery is asynchronous, a test flushes or waits before it looks at the
// ready state. A frame taken from an item goes back through that item, while the factory owns the
// items it lists. The later tests drive the same path through the C interface, including stale
// handles, and then use the scaler directly on textures.
constexpr int kW = 200;
// Both sides are even, so scale 0.5 gives exactly 100 x 60 and Halve needs no rounding of the
// size.
constexpr int kH = 120;

// The window already holds img_ when an item is made, so tests can expect a first frame without
// presenting again. Items from Start belong to factory_; items from Unstarted belong to the test.
class ItemTest : public CaptureTest {
 protected:
  // The base runs first because the factory is built on its device_. A failed assertion here skips
  // the test body, but TearDown still runs.
  void SetUp() override {
    CaptureTest::SetUp();
    // Right is 100 + 200 = 300 and bottom is 50 + 120 = 170. Both rectangles are equal, so either
    // one gives a content size of 200 x 120.
    window_ = wingfx_create_window("A", RECT{100, 50, 100 + kW, 50 + kH}, RECT{100, 50, 100 + kW, 50 + kH}, 0);
    img_ = capture_test::Image(kW, kH, 1);
    Present(window_, img_, kW, kH);
    factory_ = new capture_item_factory(device_);
    ASSERT_TRUE(factory_->ok());
  }
  // The factory is deleted before the base tears down, because it and the items it still lists
  // were built on device_.
  void TearDown() override {
    delete factory_;
    CaptureTest::TearDown();
  }

  // The downcast holds because the factory makes capture_item_imp objects. A null result stays
  // null through the cast, so callers assert on it before use.
  capture_item_imp* Start(bool to_memory = true) {
    return static_cast<capture_item_imp*>(factory_->CreateItemForWindow(window_, 0, to_memory, false, false));
  }

  // The newest delivered frame once every pending delivery has run (older ones are handed back).
  static capture_frame_inf* Latest(capture_item_imp* item) {
    // An EXPECT is used because ASSERT macros return void and cannot stand in a function that
    // returns a value.
    EXPECT_EQ(wingfx_flush(capture_test::kFlushMs), 0);
    // GetNextFrame also hands out frames that were never filled, so HasNextFrame has to be asked
    // first to tell a delivery from an empty frame.
    if (!item->HasNextFrame()) return nullptr;
    capture_frame_inf* f = item->GetNextFrame();
    // The older frame goes back before the next one is taken, so the caller ends up owing one
    // ReleaseNextFrame, for the frame returned.
    while (item->HasNextFrame()) {
      item->ReleaseNextFrame(f);
      f = item->GetNextFrame();
    }
    return f;
  }

  // An item made without starting its session: no frames arrive.
  capture_item_imp* Unstarted() {
    wgc::IDirect3DDevice* runtime = nullptr;
    EXPECT_EQ(wgc::CreateDirect3D11DeviceFromDXGIDevice(device_, &runtime), S_OK);
    wgc::GraphicsCaptureItem* item = nullptr;
    EXPECT_EQ(wgc::CreateForWindow(window_, &item), S_OK);
    // Calling the constructor directly bypasses the factory, so the item is not on its list and
    // the test must delete it.
    auto* made = new capture_item_imp(runtime, item, nullptr, window_, false, false, true);
    // Gives back the two references obtained above; this has to come after the constructor, which
    // receives both pointers.
    item->Release();
    runtime->Release();
    return made;
  }

  HWND window_ = nullptr;
  std::vector<uint32_t> img_;
  // Created in SetUp and deleted in TearDown. An item that a test leaves unreleased is destroyed
  // along with it.
  capture_item_factory* factory_ = nullptr;
};

// With no session running, GetNextFrame still returns a frame rather than null. Width 0 and a null
// texture mark it as unfilled, and HasNextFrame stays false.
TEST_F(ItemTest, BeforeAnyCaptureTheHostGetsNeverFilledFrames) {
  capture_item_imp* item = Unstarted();
  capture_frame_inf* f = item->GetNextFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetWidth(), 0);
  EXPECT_EQ(f->GetTexture2D(), nullptr);
  EXPECT_FALSE(item->HasNextFrame());
  std::shared_ptr<FrameEvent> event = item->frame_event();
  ASSERT_NE(event, nullptr);
  // No delivery has set the event, so a wait of 1 ends as a timeout, which is a different answer
  // from a failure.
  EXPECT_EQ(event->Wait(1), FrameEvent::kTimedOut);
  item->ReleaseNextFrame(f);
  delete item;
}

// The pool holds three frames per item. If a wrong return were accepted, a frame would turn up in
// the wrong item or twice in the same one, which the pointer comparisons below would show.
TEST_F(ItemTest, ForeignAndRepeatedReturnsAreIgnored) {
  capture_item_imp* a = Unstarted();
  capture_item_imp* b = Unstarted();
  capture_frame_inf* f = a->GetNextFrame();
  // Had b accepted f, one of b's later frames would equal f, or b would have a fourth to give.
  b->ReleaseNextFrame(f);  // not b's
  a->ReleaseNextFrame(f);
  // A second entry for f would make two later calls return the same pointer, so g and h are
  // compared with f.
  a->ReleaseNextFrame(f);  // handed back twice
  // a has exactly its three frames: the one handed back last comes first.
  EXPECT_EQ(a->GetNextFrame(), f);
  capture_frame_inf* g = a->GetNextFrame();
  capture_frame_inf* h = a->GetNextFrame();
  EXPECT_NE(g, nullptr);
  EXPECT_NE(h, nullptr);
  EXPECT_NE(g, f);
  EXPECT_NE(h, f);
  // Three frames are out and none has come back, so a fourth request gets null instead of a new
  // frame.
  EXPECT_EQ(a->GetNextFrame(), nullptr);
  // b still has its three, none of them a's.
  std::vector<capture_frame_inf*> of_b;
  // Three successes followed by a null show that the foreign return neither added to b's pool nor
  // took from it.
  for (int i = 0; i < 3; ++i) {
    of_b.push_back(b->GetNextFrame());
    EXPECT_NE(of_b.back(), nullptr);
    EXPECT_NE(of_b.back(), f);
  }
  EXPECT_EQ(b->GetNextFrame(), nullptr);
  // Frames lent out when an item stops stay the host's to release.
  delete a;
  delete b;
  // Six frames are freed here, three from each item. Deleting through the interface pointer relies
  // on a virtual destructor.
  for (capture_frame_inf* x : {f, g, h}) delete x;
  for (capture_frame_inf* x : of_b) delete x;
}

// Takes the first delivery after the start and compares it pixel for pixel with the image that
// SetUp presented.
TEST_F(ItemTest, LiveFramesAreTheWindowsPixels) {
  capture_item_imp* item = Start();
  ASSERT_NE(item, nullptr);
  EXPECT_FALSE(item->IsCursorCaptureEnabled());
  capture_frame_inf* f = Latest(item);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(capture_test::ReadData(f->GetData(), kW, kH), img_);
  item->ReleaseNextFrame(f);
  // Checked after Latest has flushed, so a delivery has already run on the handler thread.
  EXPECT_GT(item->handler_thread(), 0);
  factory_->ReleaseItem(item);
}

// Follows the pool from fully lent out to one free frame. Image 2 finds no frame and is lost;
// images 3 and 4 both go into the one frame returned, so 4 is what remains.
TEST_F(ItemTest, HeldFramesDropCapturesAndTheNewestReadyOneIsOverwritten) {
  capture_item_imp* item = Start();
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(wingfx_flush(capture_test::kFlushMs), 0);
  capture_frame_inf* held[3];
  // Three calls empty the pool even if fewer captures have arrived, because unfilled frames are
  // handed out too.
  for (auto& f : held) f = item->GetNextFrame();
  Present(window_, capture_test::Image(kW, kH, 2), kW, kH);
  ASSERT_EQ(wingfx_flush(capture_test::kFlushMs), 0);
  EXPECT_FALSE(item->HasNextFrame());  // all three are the host's: the capture was dropped
  item->ReleaseNextFrame(held[2]);
  std::vector<uint32_t> last = capture_test::Image(kW, kH, 4);
  Present(window_, capture_test::Image(kW, kH, 3), kW, kH);
  // No frame is taken between the two presents, so this image has to replace the ready one instead
  // of being dropped for want of a free frame.
  Present(window_, last, kW, kH);
  ASSERT_EQ(wingfx_flush(capture_test::kFlushMs), 0);
  capture_frame_inf* f = item->GetNextFrame();
  ASSERT_EQ(f, held[2]);  // the only frame, filled twice
  EXPECT_EQ(capture_test::ReadData(f->GetData(), kW, kH), last);
  // The other two frames are still held by the test, so nothing is left to hand out.
  EXPECT_EQ(item->GetNextFrame(), nullptr);
  item->ReleaseNextFrame(f);
  item->ReleaseNextFrame(held[0]);
  item->ReleaseNextFrame(held[1]);
  factory_->ReleaseItem(item);
}

// The window grows from 200 x 120 to 240 x 140 (340 - 100 by 190 - 50). The first larger capture
// is given up, and the one after it arrives whole at the new size.
TEST_F(ItemTest, GrowingContentDropsOneFrameThenArrivesAtTheNewSize) {
  capture_item_imp* item = Start();
  ASSERT_NE(item, nullptr);
  item->ReleaseNextFrame(Latest(item));
  ASSERT_EQ(wingfx_move_window(window_, RECT{100, 50, 340, 190}, RECT{100, 50, 340, 190}), 0);
  // Clears anything the move itself delivered, so the check after the next present speaks of that
  // present alone. Latest can return null, and it is passed straight on, so ReleaseNextFrame has
  // to accept null.
  item->ReleaseNextFrame(Latest(item));
  std::vector<uint32_t> big = capture_test::Image(240, 140, 5);
  Present(window_, big, 240, 140);
  ASSERT_EQ(wingfx_flush(capture_test::kFlushMs), 0);
  EXPECT_FALSE(item->HasNextFrame());
  // The same pixels are presented again because the dropped capture is not retried on its own.
  Present(window_, big, 240, 140);
  capture_frame_inf* f = Latest(item);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetWidth(), 240);
  EXPECT_EQ(capture_test::ReadData(f->GetData(), 240, 140), big);
  item->ReleaseNextFrame(f);
  factory_->ReleaseItem(item);
}

// The new content is 160 x 150 on a 200 x 120 surface. Each side is limited separately: width
// min(160, 200) = 160, height min(150, 120) = 120. Copying all 150 rows would read beyond the
// surface.
TEST_F(ItemTest, ContentShrinkingOneWayAndGrowingTheOtherStaysInsideTheSurface) {
  capture_item_imp* item = Start();
  ASSERT_NE(item, nullptr);
  item->ReleaseNextFrame(Latest(item));
  ASSERT_EQ(wingfx_move_window(window_, RECT{100, 50, 260, 200}, RECT{100, 50, 260, 200}), 0);
  std::vector<uint32_t> odd = capture_test::Image(160, 150, 6);
  Present(window_, odd, 160, 150);  // narrower, taller than the 200 x 120 surface
  capture_frame_inf* f = Latest(item);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(item->HasD3DErrors());
  EXPECT_EQ(f->GetWidth(), 160);
  EXPECT_EQ(f->GetHeight(), 120);
  // The expected pixels are the top left 160 x 120 of the presented image, so the last 30 rows are
  // cut off, not scaled in.
  EXPECT_EQ(capture_test::ReadData(f->GetData(), 160, 120), capture_test::Crop(odd, 160, 0, 0, 160, 120));
  item->ReleaseNextFrame(f);
  factory_->ReleaseItem(item);
}

// Carries the item through the hook's void pointer, since a lambda used as a plain function
// pointer cannot capture anything.
struct ScaleChange {
  capture_item_imp* item;
};

// The scale goes from 1.0 to 0.5 while a frame is being filled. A frame begun at the old scale
// must not become ready, and the next capture comes out at 100 x 60.
TEST_F(ItemTest, AScaleChangeDuringAFillDropsThatFrame) {
  capture_item_imp* item = Start();
  ASSERT_NE(item, nullptr);
  item->ReleaseNextFrame(Latest(item));
  // Lives on the stack and is read by the hook, so it must stay in scope until the flush below has
  // let the delivery finish.
  ScaleChange change{item};
  // The hook fires once, inside the fill, so SetHighFpsMode runs while a delivery is in progress.
  // If it waited for that fill to end, neither would finish.
  wingfx_hook_next_context_call(
      device_, [](void* p) { static_cast<ScaleChange*>(p)->item->SetHighFpsMode(0.5f, false); }, &change);
  Present(window_, img_, kW, kH);
  ASSERT_EQ(wingfx_flush(capture_test::kFlushMs), 0);
  EXPECT_FALSE(item->HasNextFrame());
  Present(window_, img_, kW, kH);
  capture_frame_inf* f = Latest(item);
  ASSERT_NE(f, nullptr);
  // The flag tells the host that the data is half size; the pixel check then reads it with 100 x
  // 60 as its dimensions.
  EXPECT_EQ(f->GetFlag(), kFrameFlagDownscaled);
  EXPECT_EQ(capture_test::ReadData(f->GetData(), kW / 2, kH / 2), capture_test::Halve(img_, kW, kH));
  item->ReleaseNextFrame(f);
  factory_->ReleaseItem(item);
}

// Leaving full size changes only later captures, so no frame becomes ready at once. Returning to
// 1.0 with refresh requested makes a full-size frame ready without a new present.
TEST_F(ItemTest, HighFrameRateModeRefreshesOnlyOnTheWayBackToFullSize) {
  capture_item_imp* item = Start();
  ASSERT_NE(item, nullptr);
  item->ReleaseNextFrame(Latest(item));
  item->SetHighFpsMode(0.5f, true);  // from 1.0: only the scale changes
  EXPECT_FALSE(item->HasNextFrame());
  // NaN, infinity, zero and negative scales leave the mode at 0.5, which the downscaled flag on
  // the next frame confirms.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.0f, -2.0f}) {
    item->SetHighFpsMode(bad, true);  // ignored
  }
  Present(window_, img_, kW, kH);
  capture_frame_inf* f = Latest(item);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetFlag(), kFrameFlagDownscaled);
  item->ReleaseNextFrame(f);
  item->SetHighFpsMode(1.0f, true);
  // There is no present or flush after the change, so the refreshed frame has to be ready when
  // SetHighFpsMode returns.
  ASSERT_TRUE(item->HasNextFrame());
  f = item->GetNextFrame();
  EXPECT_EQ(f->GetFlag(), 0u);
  EXPECT_EQ(capture_test::ReadData(f->GetData(), kW, kH), img_);
  item->ReleaseNextFrame(f);
  factory_->ReleaseItem(item);
}

// The error appears when a delivery tries to use the removed device, and later deliveries do not
// clear it.
TEST_F(ItemTest, ARemovedDeviceGivesAStickyError) {
  capture_item_imp* item = Start();
  ASSERT_NE(item, nullptr);
  item->ReleaseNextFrame(Latest(item));
  EXPECT_FALSE(item->HasD3DErrors());
  wingfx_remove_device(device_);
  Present(window_, img_, kW, kH);
  ASSERT_EQ(wingfx_flush(capture_test::kFlushMs), 0);
  EXPECT_TRUE(item->HasD3DErrors());
  // After a device error the answer is null, not one of the unfilled frames that a healthy item
  // would give.
  EXPECT_EQ(item->GetNextFrame(), nullptr);
  Present(window_, img_, kW, kH);
  ASSERT_EQ(wingfx_flush(capture_test::kFlushMs), 0);
  EXPECT_TRUE(item->HasD3DErrors());
  factory_->ReleaseItem(item);
}

// GetNextFrame looks at the window at the moment of the call. While the window is minimised or
// closed it returns null, even if HasNextFrame says that a frame is ready.
TEST_F(ItemTest, VanishedAndMinimisedWindowsGiveNoFrame) {
  capture_item_imp* item = Start();
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(wingfx_flush(capture_test::kFlushMs), 0);
  ASSERT_EQ(wingfx_set_minimized(window_, 1), 0);
  ASSERT_EQ(wingfx_flush(capture_test::kFlushMs), 0);
  EXPECT_TRUE(item->HasNextFrame());  // still delivered
  EXPECT_EQ(item->GetNextFrame(), nullptr);
  ASSERT_EQ(wingfx_set_minimized(window_, 0), 0);
  // Restoring the window is enough to get a frame again; nothing new was presented.
  capture_frame_inf* f = item->GetNextFrame();
  EXPECT_NE(f, nullptr);
  item->ReleaseNextFrame(f);
  ASSERT_EQ(wingfx_close_window(window_), 0);
  // Asked once before and once after the flush, so the answer must not depend on whether the
  // pending events have run.
  EXPECT_EQ(item->GetNextFrame(), nullptr);
  ASSERT_EQ(wingfx_flush(capture_test::kFlushMs), 0);
  EXPECT_EQ(item->GetNextFrame(), nullptr);  // the target stays lost
  factory_->ReleaseItem(item);
}

// A two-way handshake between the handler thread and the test, with both flags guarded by mu.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Set by the handler once it is inside the fill.
  bool in_fill = false;
  // Set by the test just before it releases the item.
  bool stopping = false;
};

// Holds a fill open until the test is about to stop the item, so that stopping and filling
// overlap. ReleaseItem must outlast the handler, which still uses the item's frame and the gate on
// this stack.
TEST_F(ItemTest, StoppingDuringADeliveryLeaksNothing) {
  capture_item_imp* item = Start();
  ASSERT_NE(item, nullptr);
  item->ReleaseNextFrame(Latest(item));
  Gate gate;
  wingfx_hook_next_context_call(
      device_,
      [](void* p) {
        auto* g = static_cast<Gate*>(p);
        std::unique_lock<std::mutex> lock(g->mu);
        g->in_fill = true;
        g->cv.notify_all();
        // Waiting gives up the mutex, which the test needs in order to set stopping. The
        // ten-second bound lets the handler go on even if that never happens.
        g->cv.wait_for(lock, std::chrono::seconds(10), [&] { return g->stopping; });
      },
      &gate);
  Present(window_, img_, kW, kH);
  {
    // A flush would wait for the very handler that the hook is holding, so the test waits for
    // in_fill instead.
    std::unique_lock<std::mutex> lock(gate.mu);
    ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.in_fill; }));
    // Must be set before ReleaseItem. That call waits for the handler, so setting it afterwards
    // would leave the hook to run into its timeout.
    gate.stopping = true;
    gate.cv.notify_all();
  }
  factory_->ReleaseItem(item);  // waits for the handler that is filling a frame
  // The item is gone by now, so Owns may compare the pointer but not follow it.
  EXPECT_FALSE(factory_->Owns(item));
}

TEST_F(ItemTest, AWaitingHostThreadIsWokenByStop) {
  capture_item_imp* item = Start();
  ASSERT_NE(item, nullptr);
  item->ReleaseNextFrame(Latest(item));
  // The shared pointer keeps the event alive for the waiter after the item is destroyed.
  std::shared_ptr<FrameEvent> event = item->frame_event();
  // A successful wait uses up the signal, so the loop ends once none is left. With a signal still
  // pending, the waiter would return kSignalled at once.
  while (event->Wait(0) == FrameEvent::kSignalled) {
  }  // deliveries so far set it
  std::atomic<int> result{1};
  // The thread may reach Wait before or after ReleaseItem, so the failure has to stay set and not
  // just wake whoever is waiting at that moment.
  std::thread waiter([&] { result = event->Wait(60000); });
  factory_->ReleaseItem(item);
  waiter.join();
  EXPECT_EQ(result.load(), FrameEvent::kFailed);
}

// ---- factory and C interface -------------------------------------------------------------------

TEST_F(ItemTest, FactoryListsItemsAndIgnoresUnknownOnes) {
  capture_item_inf* a = factory_->CreateItemForWindow(window_, 0, true, false, false);
  capture_item_inf* b = factory_->CreateItemForMonitor(monitor_, 123456, false);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // A second factory on the same device: ownership goes by the factory's own list, not by the
  // device.
  capture_item_factory other(device_);
  other.ReleaseItem(a);  // not the other factory's
  EXPECT_TRUE(factory_->Owns(a));
  factory_->ReleaseItem(a);
  EXPECT_FALSE(factory_->Owns(a));
  factory_->ReleaseItem(a);  // released already
  // Width 0 with height 10 shows that a single empty side is enough for creation to be refused.
  HWND empty = wingfx_create_window("E", RECT{0, 0, 0, 10}, RECT{0, 0, 0, 10}, 0);
  EXPECT_EQ(factory_->CreateItemForWindow(empty, 0, true, false, false), nullptr);
  EXPECT_EQ(factory_->CreateItemForWindow(nullptr, 0, true, false, false), nullptr);
  EXPECT_EQ(factory_->CreateItemForMonitor(nullptr, 0, true), nullptr);
  // The same window gave an item at the top of the test, so the null that follows is due to this
  // setting.
  platform::settings::Set("os.api.GraphicsCaptureSession.IsSupported", false);
  EXPECT_EQ(factory_->CreateItemForWindow(window_, 0, true, false, false), nullptr);
  // b is still listed: the factory destroys it in TearDown.
}

// One row of inputs to factory creation, with the expected outcome in made.
struct GateCase {
  const char* name;
  bool null_device;
  // Added to the proof constant: 0 passes the right value, 1 a wrong one.
  uint32_t proof_offset;
  // A JSON value, because one row stores a number where the others store a string.
  Json::Value release_id;
  bool made;
};

class CreateFactoryTest : public CaptureTest, public ::testing::WithParamInterface<GateCase> {};

// Even a refused creation must have started the settings reader first. Each row therefore expects
// the filter levels from the file, whatever the factory result.
TEST_P(CreateFactoryTest, GatesComeAfterTheSettingsStart) {
  const GateCase& c = GetParam();
  platform::settings::Set("os.release.id", c.release_id);
  // A "logfilter" in the settings file reaches the filter list only through a start of the reader.
  std::string roaming = ::testing::TempDir() + "capture-gates-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
  // roaming holds the real folder name afterwards.
  ASSERT_NE(::mkdtemp(roaming.data()), nullptr);
  std::filesystem::create_directories(roaming + "/Quenlo/data");
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // reader starts.
  std::ofstream(roaming + "/Quenlo/data/Vorl.ini") << "[AS]\r\nlogfilter=0,1,0,1\r\n";
  platform::settings::Set("paths.roaming_app_data", roaming);
  // The list is process-wide and survives from row to row. Emptying it means that {1, 2} can only
  // come from this row's call.
  ralto_uwp_capture::SetLogFilterLevels({});
  RaltoUwpFactory* f = RaltoUwp_CreateFactory(c.null_device ? nullptr : device_, RALTO_UWP_CALLER_PROOF + c.proof_offset);
  EXPECT_EQ(f != nullptr, c.made);
  EXPECT_EQ(ralto_uwp_capture::GetLogFilterLevels(), (std::vector<int32_t>{1, 2}));
  // f is null in the refused rows, so releasing null has to be harmless.
  RaltoUwp_ReleaseFactory(f);
  std::filesystem::remove_all(roaming);
}

// Each refused row differs from the first in one input, which pins the refusal to that input.
// Release 1903 passes, while 1902 and the number 7 do not.
INSTANTIATE_TEST_SUITE_P(Gates, CreateFactoryTest,
                         ::testing::Values(GateCase{"ok", false, 0, "1903", true},
                                           GateCase{"wrong_proof", false, 1, "1903", false},
                                           GateCase{"null_device", true, 0, "1903", false},
                                           GateCase{"release_1902", false, 0, "1902", false},
                                           GateCase{"release_unknown", false, 0, 7, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Null handles get a fixed answer: null for pointers, 0 for numbers, and the failed code for a
// wait. The void calls just have to return.
TEST_F(CaptureTest, NullHandlesAnswerZero) {
  EXPECT_EQ(RaltoUwp_Factory_GetD3DDevice(nullptr), nullptr);
  EXPECT_EQ(RaltoUwp_Factory_GetD3DContext(nullptr), nullptr);
  EXPECT_EQ(RaltoUwp_Factory_CreateItemForWindow(nullptr, nullptr, 0, 1, 0, 0), nullptr);
  EXPECT_EQ(RaltoUwp_Factory_CreateItemForMonitor(nullptr, nullptr, 0, 1), nullptr);
  EXPECT_EQ(RaltoUwp_Factory_CreateFrame(nullptr, nullptr, 0), nullptr);
  RaltoUwp_Factory_ReleaseItem(nullptr, nullptr);
  RaltoUwp_ReleaseFactory(nullptr);
  EXPECT_EQ(RaltoUwp_Item_IsCursorCaptureEnabled(nullptr), 0);
  EXPECT_EQ(RaltoUwp_Item_HasD3DErrors(nullptr), 0);
  EXPECT_EQ(RaltoUwp_Item_HasNextFrame(nullptr), 0);
  EXPECT_EQ(RaltoUwp_Item_WaitForNextFrame(nullptr, 0), RALTO_UWP_WAIT_FAILED);
  EXPECT_EQ(RaltoUwp_Item_GetNextFrame(nullptr), nullptr);
  RaltoUwp_Item_ReleaseNextFrame(nullptr, nullptr);
  RaltoUwp_Item_SetHighFpsMode(nullptr, 0.5f, 1);
  EXPECT_EQ(RaltoUwp_Frame_GetWidth(nullptr), 0);
  EXPECT_EQ(RaltoUwp_Frame_GetHeight(nullptr), 0);
  EXPECT_EQ(RaltoUwp_Frame_GetSize(nullptr), 0);
  EXPECT_EQ(RaltoUwp_Frame_GetPitch(nullptr), 0);
  // Distinct values make a write visible; with a null frame the rectangle must stay as it was.
  RECT r{1, 2, 3, 4};
  RaltoUwp_Frame_GetRect(nullptr, &r);
  EXPECT_EQ(r.left, 1);
  EXPECT_EQ(RaltoUwp_Frame_GetRgn(nullptr), nullptr);
  EXPECT_EQ(RaltoUwp_Frame_GetData(nullptr), nullptr);
  EXPECT_EQ(RaltoUwp_Frame_GetTexture2D(nullptr), nullptr);
  EXPECT_EQ(RaltoUwp_Frame_GetFlag(nullptr), 0u);
  EXPECT_EQ(RaltoUwp_Frame_CapturePrintWindow(nullptr), 0);
  EXPECT_EQ(RaltoUwp_Frame_Merge(nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 0), 0);
  RaltoUwp_Frame_Release(nullptr);
}

// The same path as the item tests, with flags passed as 0 or 1. It also shows two kinds of frame:
// f goes back to its item, while target is freed with Frame_Release.
TEST_F(CaptureTest, ExportsDriveAWholeCapture) {
  HWND w = wingfx_create_window("A", RECT{0, 0, 64, 32}, RECT{0, 0, 64, 32}, 0);
  std::vector<uint32_t> img = capture_test::Image(64, 32, 3);
  Present(w, img, 64, 32);
  RaltoUwpFactory* factory = RaltoUwp_CreateFactory(device_, RALTO_UWP_CALLER_PROOF);
  ASSERT_NE(factory, nullptr);
  RaltoUwpItem* item = RaltoUwp_Factory_CreateItemForWindow(factory, w, 0, 1, 0, 0);
  RaltoUwpItem* second = RaltoUwp_Factory_CreateItemForMonitor(factory, monitor_, 0, 1);
  ASSERT_NE(item, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(RaltoUwp_Item_WaitForNextFrame(item, 10000), RALTO_UWP_WAIT_SIGNALLED);
  // Lets deliveries still under way finish before the frame is taken.
  ASSERT_EQ(wingfx_flush(capture_test::kFlushMs), 0);
  RaltoUwpFrame* f = RaltoUwp_Item_GetNextFrame(item);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(capture_test::ReadData(RaltoUwp_Frame_GetData(f), 64, 32), img);
  RaltoUwp_Frame_GetRect(f, nullptr);
  RaltoUwp_Item_ReleaseNextFrame(item, f);
  // The earlier wait used up the signal and nothing was presented since, so this one runs out.
  EXPECT_EQ(RaltoUwp_Item_WaitForNextFrame(item, 1), RALTO_UWP_WAIT_TIMEOUT);
  // Composition is not part of this library; a region that is no region is refused first.
  HRGN gone = CreateRectRgn(0, 0, 1, 1);
  // Leaves a handle that is not null but no longer names a region.
  DeleteObject(reinterpret_cast<HGDIOBJ>(gone));
  RaltoUwpFrame* target = RaltoUwp_Factory_CreateFrame(factory, w, 0);
  EXPECT_EQ(RaltoUwp_Frame_Merge(target, 1, &w, &f, 0, nullptr, nullptr, gone, 1, 1), 0);
  EXPECT_EQ(RaltoUwp_Frame_Merge(target, 1, &w, &f, 0, nullptr, nullptr, nullptr, 1, 1), 0);
  RaltoUwp_Frame_Release(target);
  RaltoUwp_Factory_ReleaseItem(factory, item);
  RaltoUwp_Factory_ReleaseItem(factory, item);  // a second release changes nothing
  RaltoUwp_ReleaseFactory(factory);  // destroys the monitor item still listed
}

// Handles used after they were taken back (an item of a released factory, its frames, the factory
// itself) or given to the wrong release get the interface's answer for a bad handle; nothing freed
// is touched (AddressSanitizer would see it), and an item's frame survives RaltoUwp_Frame_Release.
TEST_F(CaptureTest, StaleHandlesAnswerTheBadHandleCodes) {
  HWND w = wingfx_create_window("A", RECT{0, 0, 64, 32}, RECT{0, 0, 64, 32}, 0);
  Present(w, capture_test::Image(64, 32, 3), 64, 32);
  RaltoUwpFactory* factory = RaltoUwp_CreateFactory(device_, RALTO_UWP_CALLER_PROOF);
  ASSERT_NE(factory, nullptr);
  RaltoUwpItem* item = RaltoUwp_Factory_CreateItemForWindow(factory, w, 0, 1, 0, 0);
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(RaltoUwp_Item_WaitForNextFrame(item, 10000), RALTO_UWP_WAIT_SIGNALLED);
  ASSERT_EQ(wingfx_flush(capture_test::kFlushMs), 0);
  // lent belongs to the item and dies with it, while own below is stand-alone and belongs to the
  // host. The test depends on this difference.
  RaltoUwpFrame* lent = RaltoUwp_Item_GetNextFrame(item);
  ASSERT_NE(lent, nullptr);
  RaltoUwpFrame* own = RaltoUwp_Factory_CreateFrame(factory, w, 0);
  ASSERT_NE(own, nullptr);

  // An item's frame is not the host's to free: it stays the item's, whole.
  RaltoUwp_Frame_Release(lent);
  EXPECT_EQ(RaltoUwp_Frame_GetWidth(lent), 64);
  RaltoUwp_Item_ReleaseNextFrame(item, lent);

  RaltoUwp_ReleaseFactory(factory);  // the item goes with it, and the frames it lent
  // bad_answer returns true when the call gave the bad-handle result. For void calls it returns
  // true regardless, so those rows check just that the call comes back.
  struct Call {
    const char* name;
    std::function<bool()> bad_answer;
  };
  RECT rect{1, 2, 3, 4};
  const HWND key = w;
  // The lambdas capture by reference, so the variables still hold the old pointer values when the
  // loop calls them. In the two merge rows own is live, so the stale frame is the one reason for
  // refusal.
  const std::vector<Call> calls = {
      {"Factory_GetD3DDevice", [&] { return RaltoUwp_Factory_GetD3DDevice(factory) == nullptr; }},
      {"Factory_GetD3DContext", [&] { return RaltoUwp_Factory_GetD3DContext(factory) == nullptr; }},
      {"Factory_CreateItemForWindow", [&] { return RaltoUwp_Factory_CreateItemForWindow(factory, w, 0, 1, 0, 0) == nullptr; }},
      {"Factory_CreateItemForMonitor",
       [&] { return RaltoUwp_Factory_CreateItemForMonitor(factory, monitor_, 0, 1) == nullptr; }},
      {"Factory_CreateFrame", [&] { return RaltoUwp_Factory_CreateFrame(factory, w, 0) == nullptr; }},
      {"Factory_ReleaseItem", [&] { RaltoUwp_Factory_ReleaseItem(factory, item); return true; }},
      {"ReleaseFactory", [&] { RaltoUwp_ReleaseFactory(factory); return true; }},
      {"Item_IsCursorCaptureEnabled", [&] { return RaltoUwp_Item_IsCursorCaptureEnabled(item) == 0; }},
      {"Item_HasD3DErrors", [&] { return RaltoUwp_Item_HasD3DErrors(item) == 0; }},
      {"Item_HasNextFrame", [&] { return RaltoUwp_Item_HasNextFrame(item) == 0; }},
      {"Item_WaitForNextFrame", [&] { return RaltoUwp_Item_WaitForNextFrame(item, 0) == RALTO_UWP_WAIT_FAILED; }},
      {"Item_GetNextFrame", [&] { return RaltoUwp_Item_GetNextFrame(item) == nullptr; }},
      {"Item_ReleaseNextFrame", [&] { RaltoUwp_Item_ReleaseNextFrame(item, lent); return true; }},
      {"Item_SetHighFpsMode", [&] { RaltoUwp_Item_SetHighFpsMode(item, 0.5f, 1); return true; }},
      {"Frame_GetWidth", [&] { return RaltoUwp_Frame_GetWidth(lent) == 0; }},
      {"Frame_GetHeight", [&] { return RaltoUwp_Frame_GetHeight(lent) == 0; }},
      {"Frame_GetSize", [&] { return RaltoUwp_Frame_GetSize(lent) == 0; }},
      {"Frame_GetPitch", [&] { return RaltoUwp_Frame_GetPitch(lent) == 0; }},
      {"Frame_GetRect", [&] { RaltoUwp_Frame_GetRect(lent, &rect); return rect.left == 1 && rect.bottom == 4; }},
      {"Frame_GetRgn", [&] { return RaltoUwp_Frame_GetRgn(lent) == nullptr; }},
      {"Frame_GetData", [&] { return RaltoUwp_Frame_GetData(lent) == nullptr; }},
      {"Frame_GetTexture2D", [&] { return RaltoUwp_Frame_GetTexture2D(lent) == nullptr; }},
      {"Frame_GetFlag", [&] { return RaltoUwp_Frame_GetFlag(lent) == 0u; }},
      {"Frame_CapturePrintWindow", [&] { return RaltoUwp_Frame_CapturePrintWindow(lent) == 0; }},
      {"Frame_Merge onto a stale frame",
       [&] { return RaltoUwp_Frame_Merge(lent, 1, &key, &own, 0, nullptr, nullptr, nullptr, 1, 1) == 0; }},
      {"Frame_Merge of a stale frame",
       [&] { return RaltoUwp_Frame_Merge(own, 1, &key, &lent, 0, nullptr, nullptr, nullptr, 1, 1) == 0; }},
      {"Frame_Release", [&] { RaltoUwp_Frame_Release(lent); return true; }},
  };
  for (const Call& call : calls) EXPECT_TRUE(call.bad_answer()) << call.name;

  // The stand-alone frame outlives its factory until the host releases it, once.
  RaltoUwp_Frame_Release(own);
  // The second release and the pitch query must both recognise that the handle has been taken
  // back.
  RaltoUwp_Frame_Release(own);
  EXPECT_EQ(RaltoUwp_Frame_GetPitch(own), 0);
}

// ---- scaler ------------------------------------------------------------------------------------

struct InitCase {
  // A creation failure to inject and the code Init must turn it into.
  const char* name;
  HRESULT injected;
  int code;
};

class ScalerInitTest : public CaptureTest, public ::testing::WithParamInterface<InitCase> {};

// Fails one creation on the device during Init, and checks that the scaler then reports no device,
// as it would before Init.
TEST_P(ScalerInitTest, FailuresMapToCodes) {
  const InitCase& c = GetParam();
  ralto_base_render scaler;
  wingfx_fail_next_creation(device_, c.injected);
  EXPECT_EQ(scaler.Init(device_, context_), c.code);
  EXPECT_EQ(scaler.device(), nullptr);  // nothing kept after a failure
}

// Removed device and lost access share -15, a timeout gives the positive 1, and E_OUTOFMEMORY
// falls under the general code -20.
INSTANTIATE_TEST_SUITE_P(Results, ScalerInitTest,
                         ::testing::Values(InitCase{"device_removed", DXGI_ERROR_DEVICE_REMOVED, -15},
                                           InitCase{"access_lost", DXGI_ERROR_ACCESS_LOST, -15},
                                           InitCase{"wait_timeout", DXGI_ERROR_WAIT_TIMEOUT, 1},
                                           InitCase{"other", E_OUTOFMEMORY, -20}),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers the scaler's preconditions in turn: both Init arguments, Init before Draw, and textures
// from the same device.
TEST_F(CaptureTest, ScalerNeedsADeviceAndAContextAndTexturesOfItsDevice) {
  ralto_base_render scaler;
  EXPECT_EQ(scaler.Init(device_, nullptr), ralto_base_render::kInitFailed);
  EXPECT_EQ(scaler.Init(nullptr, context_), ralto_base_render::kInitFailed);
  EXPECT_EQ(scaler.device(), nullptr);
  EXPECT_FALSE(scaler.Draw(nullptr, nullptr));
  ASSERT_EQ(scaler.Init(device_, context_), ralto_base_render::kInitOk);

  std::vector<uint32_t> img = capture_test::Image(1920, 1080, 8);
  ID3D11Texture2D* source = Surface(1920, 1080, img);
  // Zero-initialised, so the fields not set below are 0. The size of 960 x 540 is exactly half the
  // source, which makes Halve the expected result.
  D3D11_TEXTURE2D_DESC d{};
  d.Width = 960;
  d.Height = 540;
  d.MipLevels = 1;
  d.ArraySize = 1;
  d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  d.SampleDesc.Count = 1;
  d.BindFlags = D3D11_BIND_RENDER_TARGET;
  ID3D11Texture2D* target = nullptr;
  ASSERT_EQ(device_->CreateTexture2D(&d, nullptr, &target), S_OK);
  ASSERT_TRUE(scaler.Draw(source, target));
  EXPECT_EQ(capture_test::ReadTexture(target, 960, 540), capture_test::Halve(img, 1920, 1080));

  ID3D11Device* other = nullptr;
  ASSERT_EQ(wingfx_CreateDevice(&other, nullptr), S_OK);
  ID3D11Texture2D* foreign = nullptr;
  // The description is reused with a bind flag that suits a source texture, leaving the wrong
  // device as the reason for Draw to refuse.
  d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  ASSERT_EQ(other->CreateTexture2D(&d, nullptr, &foreign), S_OK);
  // Taken before the refused draw; equality afterwards shows that the target was not touched.
  std::vector<uint32_t> before = capture_test::ReadTexture(target, 960, 540);
  EXPECT_FALSE(scaler.Draw(foreign, target));
  EXPECT_EQ(capture_test::ReadTexture(target, 960, 540), before);
  foreign->Release();
  other->Release();
  source->Release();
  target->Release();
  EXPECT_TRUE(scaler.Release());
}

}  // namespace
