// The value a message carries.
//
// A plain copyable value; messages copy it to every subscriber.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vorltask {

using AnyValue = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string>;

// Reads an integer out of a value that holds a bool, a signed or an unsigned integer. Answers false
// (leaving `out` alone) for other kinds and for unsigned values above INT64_MAX.
bool AnyValueToInt64(const AnyValue& value, int64_t* out);
// As above for unsigned readers; negative values answer false.
bool AnyValueToUInt64(const AnyValue& value, uint64_t* out);

}  // namespace vorltask
