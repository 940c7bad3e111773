// Task keys of the task library.
//
// A task carries a set of 64-bit keys; removing a key drops every task that carries it and has not run
// yet. Small values are fixed kinds chosen by the components that post (one kind per component, such
// as all request tasks or all file-transfer tasks); larger values come from GenerateUniqueKey and name
// one object or one purpose.
//
// Thread-safe: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string_view>

namespace vorltask {

using QXTUniqueKey = uint64_t;
using QXTUniqueKeySet = std::set<QXTUniqueKey>;

// In TaskAttr::unique_key: the task carries no key of its own.
inline constexpr QXTUniqueKey kQXTNoKey = 0;
// In TaskAttr::unique_key: the task carries the keys of the task running on the creating thread
// (GetCurrentUniqueKey at the time CreateVorlTask is called).
inline constexpr QXTUniqueKey kQXTCurrentKeys = 2;

// The key of a text: equal texts give equal keys, in every process and on every run (FNV-1a over the
// bytes). The answer is never below 0x10000, so it cannot be taken for one of the small fixed kinds.
QXTUniqueKey GenerateUniqueKey(std::string_view text);

// The key set of the task running on the calling thread; empty when the thread runs no task.
QXTUniqueKeySet GetCurrentUniqueKey();

}  // namespace vorltask
