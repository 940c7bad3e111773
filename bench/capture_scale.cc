// Capture plus downscale into memory, and merging frames, through the C interface, against the
// plain CPU work of the same jobs. A 1920x1080 window presents a new frame each round; the library
// captures it, halves it to 960x540 and copies it into memory. The reference copies the same frame
// (memcpy) and averages each 2x2 block into a 960x540 image. Both move the frame through memory;
// capture also hands it between threads and copies the halved image twice (staging, CPU copy), so
// the ratio of frame rates is bounded near 0.5.
//
// Prints frames per second, the bytes per second each side reads from the 1920x1080 frames, and the
// ratio capture / reference with its target (0.5). Arguments: [rounds] (default 200).
//
// The two sides take turns round by round, so that a shared machine's changing load falls on both.
// Capture hands each frame to a delivery thread and back, so on a loaded machine every frame also
// waits twice for a CPU; the reference never sleeps. Beside the wall-clock ratio the bench prints
// the ratio of the processor time both sides spend per frame (all threads of the process), which
// is what the work costs without those waits.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <time.h>

#include "RaltoUwpCapture.h"
#include "RaltoUwpCaptureProof.h"
#include "wingfx/wingfx.h"

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr double kTargetRatio = 0.5;
constexpr uint32_t kWaitMs = 10000;
constexpr int kWarmUpRounds = 8;
using Clock = std::chrono::steady_clock;

// Processor time of every thread of this process, in seconds.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::vector<uint32_t> Frame(int seed) {
  std::vector<uint32_t> img(static_cast<size_t>(kW) * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) img[static_cast<size_t>(y) * kW + x] = 0xFF000000u | static_cast<uint32_t>((x * 7 + y * 3 + seed) * 2654435761u >> 8);
  return img;
}

void BoxHalve(const uint32_t* src, uint32_t* dst) {
  for (int y = 0; y < kH / 2; ++y) {
    const uint8_t* r0 = reinterpret_cast<const uint8_t*>(src + static_cast<size_t>(2 * y) * kW);
    const uint8_t* r1 = reinterpret_cast<const uint8_t*>(src + static_cast<size_t>(2 * y + 1) * kW);
    auto* out = reinterpret_cast<uint8_t*>(dst + static_cast<size_t>(y) * (kW / 2));
    for (int x = 0; x < kW / 2; ++x) {
      for (int c = 0; c < 4; ++c) {
        out[x * 4 + c] = static_cast<uint8_t>((r0[x * 8 + c] + r0[x * 8 + 4 + c] + r1[x * 8 + c] + r1[x * 8 + 4 + c] + 2) / 4);
      }
    }
  }
}

// The merge row: four opaque 960x540 frames tiling 1920x1080 and one blend frame over the middle,
// merged into a 1920x1080 target with its CPU copy, against copying the same four images into a
// 1920x1080 picture and laying the same translucent image over it (premultiplied over) in a loop.
constexpr int kTileW = kW / 2;
constexpr int kTileH = kH / 2;

uint32_t Over(uint32_t s, uint32_t d) {
  const uint32_t inv = 255 - (s >> 24);
  uint32_t out = 0;
  for (int c = 0; c < 4; ++c) {
    const uint32_t v = ((s >> (8 * c)) & 0xFFu) + ((((d >> (8 * c)) & 0xFFu) * inv + 127) / 255);
    out |= std::min(v, 255u) << (8 * c);
  }
  return out;
}

// The newest frame an item delivered (older ones handed back).
RaltoUwpFrame* Latest(RaltoUwpItem* item) {
  wingfx_flush(static_cast<int>(kWaitMs));
  RaltoUwpFrame* f = RaltoUwp_Item_GetNextFrame(item);
  while (RaltoUwp_Item_HasNextFrame(item)) {
    RaltoUwp_Item_ReleaseNextFrame(item, f);
    f = RaltoUwp_Item_GetNextFrame(item);
  }
  return f;
}

bool MergeRow(RaltoUwpFactory* factory, int rounds) {
  std::vector<std::vector<uint32_t>> tiles;
  for (int t = 0; t < 4; ++t) {
    std::vector<uint32_t> img(static_cast<size_t>(kTileW) * kTileH);
    for (size_t i = 0; i < img.size(); ++i) img[i] = 0xFF000000u | static_cast<uint32_t>((i + t * 977u) * 2654435761u >> 8);
    tiles.push_back(std::move(img));
  }
  std::vector<uint32_t> glass(static_cast<size_t>(kTileW) * kTileH);
  for (size_t i = 0; i < glass.size(); ++i) glass[i] = 0x80000000u | (static_cast<uint32_t>(i * 40503u) & 0x007F7F7Fu);
  const RECT glass_rect{kTileW / 2, kTileH / 2, kTileW / 2 + kTileW, kTileH / 2 + kTileH};

  // Reference: the same pixels copied and laid over, row by row.
  std::vector<uint32_t> picture(static_cast<size_t>(kW) * kH);
  uint64_t checksum = 0;
  auto reference_round = [&](int i) {
    for (int t = 0; t < 4; ++t) {
      const int x0 = (t % 2) * kTileW, y0 = (t / 2) * kTileH;
      for (int y = 0; y < kTileH; ++y) {
        std::memcpy(&picture[static_cast<size_t>(y0 + y) * kW + x0], &tiles[t][static_cast<size_t>(y) * kTileW],
                    static_cast<size_t>(kTileW) * 4);
      }
    }
    for (int y = 0; y < kTileH; ++y) {
      uint32_t* row = &picture[static_cast<size_t>(glass_rect.top + y) * kW + glass_rect.left];
      const uint32_t* src = &glass[static_cast<size_t>(y) * kTileW];
      for (int x = 0; x < kTileW; ++x) row[x] = Over(src[x], row[x]);
    }
    checksum += picture[static_cast<size_t>(i) % picture.size()];
  };

  // The library: an item per window (the glass one blended), the frames merged into a target.
  HWND windows[5];
  RaltoUwpItem* items[5] = {};
  RaltoUwpFrame* frames[5] = {};
  bool ok = true;
  for (int t = 0; t < 5; ++t) {
    const RECT r = t < 4 ? RECT{(t % 2) * kTileW, (t / 2) * kTileH, (t % 2) * kTileW + kTileW, (t / 2) * kTileH + kTileH}
                         : glass_rect;
    windows[t] = wingfx_create_window(t < 4 ? "Tile" : "Glass", r, r, 0);
    const std::vector<uint32_t>& img = t < 4 ? tiles[t] : glass;
    wingfx_present(windows[t], reinterpret_cast<const uint8_t*>(img.data()), kTileW, kTileH, kTileW * 4);
    items[t] = RaltoUwp_Factory_CreateItemForWindow(factory, windows[t], 0, 1, 0, t == 4 ? 1 : 0);
    frames[t] = items[t] != nullptr ? Latest(items[t]) : nullptr;
    ok = ok && frames[t] != nullptr;
  }
  RaltoUwpFrame* target = RaltoUwp_Factory_CreateFrame(factory, windows[0], 0);
  HRGN region = CreateRectRgn(0, 0, kW, kH);
  double reference_s = 0, merge_s = 0;
  int merged = 0;
  if (ok && target != nullptr) {
    // The first merge makes the target's textures and pipeline; the steady state is timed, the two
    // sides taking turns round by round.
    ok = RaltoUwp_Frame_Merge(target, 5, windows, frames, 0, nullptr, nullptr, region, 1, 1) != 0;
    for (int i = 0; ok && i < rounds; ++i) {
      auto start = Clock::now();
      reference_round(i);
      reference_s += std::chrono::duration<double>(Clock::now() - start).count();
      start = Clock::now();
      ok = RaltoUwp_Frame_Merge(target, 5, windows, frames, 0, nullptr, nullptr, region, 1, 1) != 0;
      merge_s += std::chrono::duration<double>(Clock::now() - start).count();
      if (ok) ++merged;
      checksum += RaltoUwp_Frame_GetData(target)[i % 64];
    }
    // The merged picture is the reference's.
    ok = ok && std::memcmp(RaltoUwp_Frame_GetData(target), picture.data(), picture.size() * 4) == 0;
  }
  DeleteRgn(region);
  if (target != nullptr) RaltoUwp_Frame_Release(target);
  for (int t = 0; t < 5; ++t) {
    if (frames[t] != nullptr) RaltoUwp_Item_ReleaseNextFrame(items[t], frames[t]);
    RaltoUwp_Factory_ReleaseItem(factory, items[t]);
    wingfx_close_window(windows[t]);
  }
  const double reference_fps = rounds / std::max(reference_s, 1e-9);
  const double merge_fps = merged / std::max(merge_s, 1e-9);
  std::printf("capture_scale: merge of four %dx%d frames and one blend frame into %dx%d (checksum %llu)\n", kTileW,
              kTileH, kW, kH, static_cast<unsigned long long>(checksum % 1000));
  std::printf("  reference memcpy + over loop: %8.1f merges/s\n", reference_fps);
  std::printf("  merge (exports, to memory):   %8.1f merges/s  (%d of %d, picture %s)\n", merge_fps, merged, rounds,
              ok ? "equal" : "DIFFERENT");
  std::printf("  ratio %.3f (target at least %.1f)\n", merge_fps / reference_fps, kTargetRatio);
  return ok && merged == rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  std::vector<uint32_t> frames[2] = {Frame(1), Frame(2)};

  // Reference: copy each frame, then average its 2x2 blocks.
  std::vector<uint32_t> copy(static_cast<size_t>(kW) * kH);
  std::vector<uint32_t> half(static_cast<size_t>(kW / 2) * (kH / 2));
  uint64_t checksum = 0;
  auto reference_round = [&](int i) {
    std::memcpy(copy.data(), frames[i % 2].data(), copy.size() * 4);
    BoxHalve(copy.data(), half.data());
    checksum += half[static_cast<size_t>(i) % half.size()];
  };

  // Capture through the library.
  ID3D11Device* device = nullptr;
  if (wingfx_CreateDevice(&device, nullptr) != S_OK) return 1;
  wingfx_reset_desktop();
  RECT screen{0, 0, kW, kH};
  wingfx_add_monitor(screen, 96);
  HWND window = wingfx_create_window("Bench", screen, screen, 0);
  wingfx_present(window, reinterpret_cast<const uint8_t*>(frames[0].data()), kW, kH, kW * 4);
  RaltoUwpFactory* factory = RaltoUwp_CreateFactory(device, RALTO_UWP_CALLER_PROOF);
  RaltoUwpItem* item = factory != nullptr ? RaltoUwp_Factory_CreateItemForWindow(factory, window, 0, 1, 0, 0) : nullptr;
  if (item == nullptr) {
    std::fprintf(stderr, "capture_scale: no capture item\n");
    return 1;
  }
  RaltoUwp_Item_SetHighFpsMode(item, 0.5f, 0);
  wingfx_flush(static_cast<int>(kWaitMs));
  while (RaltoUwp_Item_HasNextFrame(item)) RaltoUwp_Item_ReleaseNextFrame(item, RaltoUwp_Item_GetNextFrame(item));
  while (RaltoUwp_Item_WaitForNextFrame(item, 0) == RALTO_UWP_WAIT_SIGNALLED) {
  }  // frames delivered so far signalled the event
  // One round: present a new frame, wait for it, check and hand it back. False when no frame came.
  auto capture_round = [&](int i, bool* usable) {
    wingfx_present(window, reinterpret_cast<const uint8_t*>(frames[i % 2].data()), kW, kH, kW * 4);
    if (RaltoUwp_Item_WaitForNextFrame(item, kWaitMs) != RALTO_UWP_WAIT_SIGNALLED) return false;
    RaltoUwpFrame* f = RaltoUwp_Item_GetNextFrame(item);
    *usable = f != nullptr && (RaltoUwp_Frame_GetFlag(f) & RALTO_UWP_FRAME_DOWNSCALED) != 0 &&
              RaltoUwp_Frame_GetWidth(f) == kW / 2;
    if (*usable) checksum += RaltoUwp_Frame_GetData(f)[i % 64];
    RaltoUwp_Item_ReleaseNextFrame(item, f);
    return true;
  };
  // The first rounds make the frames' textures and the window's buffers; the steady state is timed.
  for (int i = 0; i < kWarmUpRounds; ++i) {
    bool usable = false;
    if (!capture_round(i, &usable)) break;
  }
  // The two sides take turns round by round, so that both meet the same load on a shared machine.
  int captured = 0;
  double reference_s = 0, reference_cpu_s = 0, capture_s = 0, capture_cpu_s = 0;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    double cpu_start = ProcessCpuSeconds();
    reference_round(i);
    reference_s += std::chrono::duration<double>(Clock::now() - start).count();
    reference_cpu_s += ProcessCpuSeconds() - cpu_start;
    start = Clock::now();
    cpu_start = ProcessCpuSeconds();
    bool usable = false;
    const bool delivered = capture_round(i, &usable);
    capture_s += std::chrono::duration<double>(Clock::now() - start).count();
    capture_cpu_s += ProcessCpuSeconds() - cpu_start;
    if (!delivered) break;
    if (usable) ++captured;
  }
  RaltoUwp_Factory_ReleaseItem(factory, item);
  wingfx_close_window(window);

  const double frame_bytes = static_cast<double>(kW) * kH * 4;
  const double reference_fps = rounds / reference_s;
  const double capture_fps = captured / capture_s;
  const double ratio = capture_fps / reference_fps;
  std::printf("capture_scale: %d rounds of %dx%d -> %dx%d into memory (checksum %llu)\n", rounds, kW, kH, kW / 2,
              kH / 2, static_cast<unsigned long long>(checksum % 1000));
  std::printf("  reference memcpy + 2x2 box: %8.1f frames/s  %6.2f GB/s\n", reference_fps,
              reference_fps * frame_bytes / 1e9);
  std::printf("  capture + scale (exports):  %8.1f frames/s  %6.2f GB/s  (%d of %d frames)\n", capture_fps,
              capture_fps * frame_bytes / 1e9, captured, rounds);
  std::printf("  ratio %.3f (target at least %.1f)\n", ratio, kTargetRatio);
  std::printf("  processor time per frame: reference %.3f ms, capture %.3f ms, ratio %.3f\n",
              reference_cpu_s * 1e3 / rounds, capture_cpu_s * 1e3 / std::max(captured, 1),
              (reference_cpu_s / rounds) / (capture_cpu_s / std::max(captured, 1)));
  const bool merge_ok = MergeRow(factory, rounds);
  RaltoUwp_ReleaseFactory(factory);
  wingfx_DeviceRelease(device);
  return captured == rounds && merge_ok ? 0 : 1;
}
