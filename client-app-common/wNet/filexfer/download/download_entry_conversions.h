// The two conversions between a download item and its resume-cache entry: the entry that records
// an item, and the restore record a loaded entry gives back to a restored item.
//
// Pure apart from reading the item; "main.thread.runner" (where items live).
#pragma once

#include <memory>

#include "wNet/filexfer/database/download_db_entry.h"

namespace wXfer {

class DownloadItem;
struct DownloadItemRestoreInfo;

// The entry of an item: guid and id, and every persisted field in its download information.
DownloadDBEntry MakeResumeEntryFromItem(DownloadItem* item);

// Makes a loaded entry ready for restoring: an entry recorded as in progress becomes interrupted
// by CRASH (the process that was downloading ended). Answers the restore record of the item, or
// null for an entry without download information.
std::unique_ptr<DownloadItemRestoreInfo> PrepareEntryForRestore(DownloadDBEntry& entry);

}  // namespace wXfer
