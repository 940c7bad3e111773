#include "vorltask/unique_key.h"

#include "vorltask/task_impl.h"

namespace vorltask {

QXTUniqueKey GenerateUniqueKey(std::string_view text) {
  // FNV-1a, 64 bits: stable across runs and builds, which keeps keys comparable in logs.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  // Keep clear of the small fixed kinds (0, 2, 25, 32, 33, ...).
  if (hash < 0x10000ULL) hash |= 0x8000000000000000ULL;
  return hash;
}

QXTUniqueKeySet GetCurrentUniqueKey() {
  const QXTUniqueKeySet* keys = internal::CurrentTaskKeys();
  return keys != nullptr ? *keys : QXTUniqueKeySet{};
}

}  // namespace vorltask
