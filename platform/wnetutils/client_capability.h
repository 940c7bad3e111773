// The client capability text that every request carries in its "QX-CAP" header.
//
// The text is the settings value "wnetutils.client_capability" when it gives a non-empty text
// without control characters (a number counts as its decimal text), else kDefaultClientCapability.
//
// Thread-safe.
#pragma once

#include <string>

inline constexpr const char* kDefaultClientCapability = "1";

// `flags` is reserved: callers pass 0, and every value answers the same text.
std::string wNetUtils_GetDefaultClientCap(int flags);
