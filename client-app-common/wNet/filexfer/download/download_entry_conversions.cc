/*
 * Copies a download item into a database entry through its getters, and turns a loaded entry into
 * the record an item is restored from. Times cross as internal integer values and enums as 32-bit
 * integers, so both directions must keep the same encoding. The way back edits the entry it is
 * given before copying from it, so the caller's entry and the restore record agree on state and
 * reason.
 */
#include "wNet/filexfer/download/download_entry_conversions.h"

#include "wNet/filexfer/download/download_interrupt_reasons.h"
#include "wNet/filexfer/download/download_item.h"
#include "wNet/filexfer/download/download_item_impl.h"

namespace wXfer {

DownloadDBEntry MakeResumeEntryFromItem(DownloadItem* item) {
  DownloadDBEntry entry;
  // A null item gives an entry without info, which PrepareEntryForRestore answers with null.
  if (item == nullptr) return entry;
  DownloadDBInfo& info = entry.info.emplace();
  info.guid = item->GetGuid();
  info.id = static_cast<int32_t>(item->GetId());
  DownloadDBProgress& p = info.progress.emplace();
  p.guid = item->GetGuid();
  const std::vector<std::string>& chain = item->GetUrlList();
  // The single url is the first of the chain; with an empty chain it keeps its default.
  if (!chain.empty()) p.url = chain.front();
  p.url_chain = chain;
  p.url_token = item->GetUrlToken();
  p.item_flag = false;
  p.etag = item->GetETag();
  p.last_modified = item->GetLastModifiedTime();
  p.total_bytes = item->GetTotalSize();
  p.mime_type = item->GetMimeType();
  p.original_mime_type = item->GetFirstMimeType();
  p.current_path = item->GetCurrentPath();
  p.target_path = item->GetTargetPath();
  p.received_bytes = item->GetReceivedSize();
  p.start_time = item->GetStartTime().ToInternalValue();
  p.end_time = item->GetEndTime().ToInternalValue();
  p.received_slices = item->GetSlices();
  p.hash = item->GetHashText();
  p.state = static_cast<int32_t>(item->GetState());
  p.interrupt_reason = static_cast<int32_t>(item->GetInterruptReason());
  p.paused = item->IsPaused();
  p.bytes_discarded = item->GetDiscardedBytes();
  p.auto_resume_count = item->GetAutomaticResumes();
  p.record_flag = item->GetRecordFlag();
  // The range is known only through the download parameters; without them both ends keep their
  // defaults. The save info is used unchecked, so parameters must carry one.
  if (xqv::ref_auto_ptr<DownloadUrlParameters> params = item->GetDownloadParameters()) {
    p.range_start = params->save_info()->range_from;
    p.range_end = params->save_info()->range_to;
  }
  return entry;
}

std::unique_ptr<DownloadItemRestoreInfo> PrepareEntryForRestore(DownloadDBEntry& entry) {
  // Both optional levels must be present, since the id and guid come from the outer one and the
  // rest from the progress inside it.
  if (!entry.info.has_value() || !entry.info->progress.has_value()) return nullptr;
  DownloadDBProgress& p = *entry.info->progress;
  // This must run before the copies below, which read state and reason from the same record. Any
  // other state passes through with its recorded reason.
  if (p.state == kDbStateInProgress) {
    p.state = kDbStateInterrupted;
    p.interrupt_reason = DOWNLOAD_INTERRUPT_REASON_CRASH;
  }
  auto restore = std::make_unique<DownloadItemRestoreInfo>();
  restore->guid = entry.info->guid;
  restore->id = static_cast<uint32_t>(entry.info->id);
  restore->current_path = p.current_path;
  restore->target_path = p.target_path;
  restore->url_chain = p.url_chain;
  restore->mime_type = p.mime_type;
  restore->original_mime_type = p.original_mime_type;
  restore->start_time = Vek::Time::FromInternalValue(p.start_time);
  restore->end_time = Vek::Time::FromInternalValue(p.end_time);
  restore->etag = p.etag;
  restore->last_modified = p.last_modified;
  restore->received_bytes = p.received_bytes;
  restore->total_bytes = p.total_bytes;
  restore->auto_resume_count = p.auto_resume_count;
  // The stored integer is cast back without a range check, so an unknown value reaches the item as
  // it is.
  restore->last_reason = static_cast<DownloadInterruptReason>(p.interrupt_reason);
  restore->paused = p.paused;
  restore->received_slices = p.received_slices;
  restore->range_start = p.range_start;
  restore->range_end = p.range_end;
  restore->url_token = p.url_token;
  restore->public_state = p.state;
  restore->hash_text = p.hash;
  return restore;
}

}  // namespace wXfer
