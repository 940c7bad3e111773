/*
 * Every caller draws from one Mersenne Twister that the first call seeds, with a lock around each
 * draw.
 */
#include "ambit/w_rand.h"

#include <cstdint>
#include <mutex>
#include <random>

#include <chrono>

namespace ambit {

int w_rand() {
  static std::mutex lock;
  static std::mt19937 generator = [] {
    std::random_device device;
    const auto now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    std::seed_seq seed{device(), device(), static_cast<uint32_t>(now), static_cast<uint32_t>(now >> 32)};
    return std::mt19937(seed);
  }();
  std::uniform_int_distribution<int> draw(0, kWRandMax);
  // A draw changes the generator's state, so threads take turns.
  std::lock_guard guard(lock);
  return draw(generator);
}

}  // namespace ambit
