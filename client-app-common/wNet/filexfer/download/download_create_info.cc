/*
 * Stores the start time and takes a share of the save info; other fields keep their declared
 * defaults.
 */
#include "wNet/filexfer/download/download_create_info.h"

#include <utility>

namespace wXfer {

DownloadCreateInfo::DownloadCreateInfo(Vek::Time start, std::shared_ptr<DownloadSaveInfo> info)
    : start_time(start), save_info(std::move(info)) {}

DownloadCreateInfo::~DownloadCreateInfo() = default;

}  // namespace wXfer
