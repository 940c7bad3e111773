// `TakeResponseValidators`: the validators a create info takes from a response head, so that a later
// resume can ask for the rest of the same resource (If-Range) and nothing else.
//
// Pure; any thread.
#pragma once

#include <string_view>

namespace wXfer {

class DownloadCreateInfo;
struct URLResponseHead;

// True for a non-empty ETag that is not a weak validator ("W/..."); a one-character ETag counts as
// strong.
bool IsStrongETag(std::string_view etag);

// When the head carries a strong ETag or a Last-Modified text, the info takes the Last-Modified
// text and the strong ETag (a weak one is not taken). In every case the info's range support
// becomes "yes" (1). A null head does nothing.
void TakeResponseValidators(const URLResponseHead* head, DownloadCreateInfo* info);

}  // namespace wXfer
