/*
 * Copies out of a response head what a later range request can be checked against; a weak ETag
 * such as W/"a1" is left out.
 */
#include "wNet/filexfer/download/response_validators.h"

#include "wNet/filexfer/download/download_create_info.h"
#include "wNet/filexfer/url_loader_client.h"

namespace wXfer {

bool IsStrongETag(std::string_view etag) { return !etag.empty() && etag.substr(0, 2) != "W/"; }

void TakeResponseValidators(const URLResponseHead* head, DownloadCreateInfo* info) {
  if (head == nullptr || info == nullptr) return;
  const bool strong = IsStrongETag(head->etag);
  // A strong ETag without a Last-Modified also enters here and overwrites the info's last_modified
  // with empty text.
  if (strong || !head->last_modified.empty()) {
    info->last_modified = head->last_modified;
    if (strong) info->etag = head->etag;
  }
  info->range_support = kRangeSupportYes;
}

}  // namespace wXfer
