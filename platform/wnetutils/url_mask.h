// The log form of a URL.
//
// Request URLs reach the log only in this form: user info, query values, fragments and path
// segments that look like e-mail addresses are replaced by "*****"; scheme, host, port, the rest of
// the path and the query keys stay, so a log reader can still tell requests apart. A text that does
// not split as a URL is cut at its first "?", "#" or "@"-bearing segment the same way.
//
// Thread-safe: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace wnetutils {

inline constexpr std::string_view kMaskText = "*****";

std::string MaskUrlForLog(std::string_view url);

}  // namespace wnetutils
