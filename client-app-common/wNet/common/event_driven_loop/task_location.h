// The texts that name the library's tasks and, through GenerateUniqueKey, their keys.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "vorltask/unique_key.h"

namespace wNet {

// The key every task of the library's own request work carries (the client removes it at shutdown).
inline constexpr vorltask::QXTUniqueKey kLibraryTaskKey = 32;

// "<path>:<line>:<name>".
std::string MakeTaskLocation(std::string_view path, int line, std::string_view name);
// The pointer as a stream writes it, ":" and the name.
std::string MakeTaskNameWithPointer(const void* pointer, std::string_view name);

}  // namespace wNet
