// Text that wnet-get writes to the terminal on stderr (error lines and -v): whatever came from
// outside (server headers, URLs, file names, libcurl's texts) is made inert first, and a URL's
// credentials are never shown.
//
// Thread affinity: none (pure functions).
#pragma once

#include <string>
#include <string_view>

namespace wnet_get {

// `text` with every byte that a terminal could act on written out instead: control bytes (C0,
// DEL) as "\xHH", the C1 controls (U+0080 to U+009F, among them the 8-bit CSI and OSC) as
// "\u00HH", and every byte that is not part of valid UTF-8 as "\xHH". Printable ASCII and valid
// UTF-8 stay as they are, so the result is one line that starts no escape sequence.
std::string TerminalSafe(std::string_view text);

// `url` with the password of its user information replaced by "*****" ("http://ann:*****@host/");
// user information without a password may itself be a token and is replaced whole
// ("http://*****@host/"). A URL without user information is returned as it is.
std::string MaskUrlCredentials(std::string_view url);

}  // namespace wnet_get
