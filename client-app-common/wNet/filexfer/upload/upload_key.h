// The identity of an upload across runs (its upload key) and the channel type a URL carries.
//
// The key is a narrow text compared byte for byte with the key a resume entry recorded; it is
// never sent to a server. Both derivations digest their text through the platform's crypto utility
// (SHA-256, hex) and degrade without it: the parameters' key to the text itself, the in-progress
// manager's key to a 32-bit FNV-1a hash. Equal texts always give equal keys.
//
// Pure functions: any thread (the crypto utility is thread-safe).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "veklib/cstring.h"
#include "wNet/filexfer/upload/upload_url_parameters.h"

namespace wXfer {

// UploadUrlParameters::MakeUploadKey is defined with these (upload_key.cc).

// The in-progress manager's key: channel 0 takes the URL's; the tail is the context's tail, else
// the UTF-8 id.
std::string BuildUploadKey(const Vek::CStringT<wchar_t>& id, const UploadServiceContext& context, int32_t channelType,
                           const std::string& url);
// The digest of "user|share|channel|URL[|tail]"; without the crypto utility the 32-bit FNV-1a hash
// of that text as 16 lower-case hex digits (the first 8 are zeros).
std::string HashUploadKey(const std::string& userJid, const std::string& shareJid, int32_t channelType,
                          const std::string& url, const std::string& tail);

// The decimal value after the first "channel=" in the URL, up to "&" or the end; 0 when there is
// none or it does not convert.
int32_t ChannelFromUrl(std::string_view url);

}  // namespace wXfer
