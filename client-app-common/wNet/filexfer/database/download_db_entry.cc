/*
 * Compares two cached download entries by value. The operator first settles whether the optional
 * info and progress parts are present on both sides, and only then hands the two progress records
 * to a field-by-field helper.
 */
#include "wNet/filexfer/database/download_db_entry.h"

namespace wXfer {

namespace {

// Every field but the URL, the current path and the target path.
bool SameProgress(const DownloadDBProgress& a, const DownloadDBProgress& b) {
  return a.guid == b.guid && a.url_chain == b.url_chain && a.url_token == b.url_token && a.item_flag == b.item_flag &&
         a.etag == b.etag && a.last_modified == b.last_modified && a.total_bytes == b.total_bytes &&
         a.mime_type == b.mime_type && a.original_mime_type == b.original_mime_type &&
         a.received_bytes == b.received_bytes && a.start_time == b.start_time && a.end_time == b.end_time &&
         a.received_slices == b.received_slices && a.hash == b.hash && a.state == b.state &&
         a.interrupt_reason == b.interrupt_reason && a.paused == b.paused && a.bytes_discarded == b.bytes_discarded &&
         a.auto_resume_count == b.auto_resume_count && a.record_flag == b.record_flag &&
         a.range_start == b.range_start && a.range_end == b.range_end;
}

}  // namespace

bool operator==(const DownloadDBEntry& a, const DownloadDBEntry& b) {
  // With either side empty the entries match only if both are, and returning here is what makes
  // the two dereferences below valid.
  if (!a.info.has_value() || !b.info.has_value()) return a.info.has_value() == b.info.has_value();
  const DownloadDBInfo& x = *a.info;
  const DownloadDBInfo& y = *b.info;
  if (x.guid != y.guid || x.id != y.id || x.progress.has_value() != y.progress.has_value()) return false;
  // Presence was found equal above, so testing x alone covers y as well.
  return !x.progress.has_value() || SameProgress(*x.progress, *y.progress);
}

}  // namespace wXfer
