/*
 * Turns an upload request, with or without a recorded session, into an item that holds its job,
 * not yet started. BuildJobParams merges request and entry into one record, ChooseJobKind judges
 * from that record whether the session can be continued, and CreateUploadItem builds the item from
 * the entry or from the cleaned record accordingly. CreateUploadJob asks ChooseJobKind again, so
 * the record must not change between the two steps except through ClearResumeData.
 */
#include "wNet/filexfer/upload/upload_job_factory.h"

#include <utility>

#include "wNet/filexfer/upload/multipart_upload_job.h"
#include "wNet/filexfer/upload/simple_upload_job.h"
#include "wNet/filexfer/upload/upload_db_entry.h"
#include "wNet/filexfer/upload/upload_item_impl.h"
#include "wNet/filexfer/upload/upload_key.h"

namespace wXfer {

UploadJobParams BuildJobParams(const xqv::ref_auto_ptr<UploadUrlParameters>& params, const UploadDBEntry* entry,
                               int64_t size, int64_t updateTime, const std::string& uploadKey,
                               const SourceIdentity& identity) {
  UploadJobParams record;
  record.params = params;
  if (params != nullptr) {
    record.id = params->id;
    record.path = params->path;
  }
  record.source_size = size;
  record.upload_size = size;
  record.update_time = updateTime;
  record.identity = identity;
  record.upload_key = uploadKey;
  if (params != nullptr) {
    record.part_size = params->part_size;
    record.channel_type = params->channel_type;
    // Zero means unset: the request's own channel type wins, then the service context's fallback,
    // then the one derived from the URL.
    if (record.channel_type == 0) record.channel_type = params->service_context.fallback_channel_type;
    if (record.channel_type == 0) record.channel_type = ChannelFromUrl(params->url);
  }
  if (entry != nullptr) {
    record.id = entry->id;
    record.resume = true;
    record.upload_id = entry->upload_id;
    record.server_path = entry->server_path;
    record.metadata = entry->metadata;
    // The recorded part size replaces the requested one, since the stored tags number parts cut at
    // that size.
    record.part_size = entry->part_size;
    record.recorded_part_size = entry->part_size;
    if (entry->part_size > 0) {
      // Rounds up so that a short last part counts: 10,000,000 bytes in parts of 4,194,304 give 3.
      record.part_count = static_cast<int32_t>((size + entry->part_size - 1) / entry->part_size);
    }
    record.part_tags = ParsePartTags(entry->part_tags);
  }
  return record;
}

// Without parameters the id and part size stay as they are. The recorded part size is zeroed too,
// because PartCount falls back on it.
void ClearResumeData(const UploadUrlParameters* params, UploadJobParams& record) {
  if (params != nullptr) record.id = params->id;
  record.resume = false;
  record.upload_id.clear();
  record.server_path.clear();
  record.metadata.clear();
  record.recorded_part_size = 0;
  if (params != nullptr) record.part_size = params->part_size;
  record.part_count = 0;
  record.part_tags.clear();
}

int32_t PartCount(const UploadJobParams& record) {
  if (record.part_count > 0) return record.part_count;
  const int64_t size = record.upload_size > 0 ? record.upload_size : record.source_size;
  const int64_t partSize = record.part_size > 0 ? record.part_size : record.recorded_part_size;
  if (size <= 0 || partSize <= 0) return 0;
  return static_cast<int32_t>(size / partSize + (size % partSize != 0 ? 1 : 0));
}

int32_t ChooseJobKind(const UploadJobParams& record) {
  const UploadUrlParameters* params = record.params.get();
  if (params == nullptr || params->source_kind != UploadUrlParameters::kSourceFile || !params->multipart_allowed) {
    return kUploadJobSimple;
  }
  // A file of 6,291,455 bytes goes as one request; one byte more makes it multipart.
  if (record.source_size < kMultipartMinimumSize) return kUploadJobSimple;
  if (!record.resume) return kUploadJobMultipart;
  const int32_t count = PartCount(record);
  // A session without an id or a computable part count cannot be continued, so the upload starts
  // afresh.
  if (record.upload_id.empty() || count <= 0) return kUploadJobMultipart;
  for (const auto& [part, tag] : record.part_tags) {
    if (part <= 0 || part > count) return kUploadJobMultipart;
  }
  // Tags are keyed by part number and all lie in 1 to count here, so their number alone shows
  // whether parts are left. With a count of 3, tags 1 and 3 resume the parts, tags 1, 2 and 3 only
  // need completing, and a tag 4 has already led to a fresh upload.
  return static_cast<int32_t>(record.part_tags.size()) < count ? kUploadJobResumeParts : kUploadJobResumeComplete;
}

std::unique_ptr<UploadItemImpl> CreateUploadItem(const xqv::ref_auto_ptr<UploadUrlParameters>& params,
                                                 const UploadDBEntry* entry, int64_t size, int64_t updateTime,
                                                 const std::string& uploadKey, const SourceIdentity& identity) {
  // Null is the answer for a missing request or a source that gets no item, so callers must check
  // it.
  if (params == nullptr || params->source_kind == UploadUrlParameters::kSourceBuffer) return nullptr;
  if (params->source_kind == UploadUrlParameters::kSourceFile && params->encryption_on && !params->key_a.empty()) {
    return nullptr;
  }
  UploadJobParams record = BuildJobParams(params, entry, size, updateTime, uploadKey, identity);
  const int32_t kind = ChooseJobKind(record);
  std::unique_ptr<UploadItemImpl> item;
  if ((kind == kUploadJobResumeParts || kind == kUploadJobResumeComplete) && entry != nullptr) {
    item = std::make_unique<UploadItemImpl>(*entry);
    item->ApplyJobParams(record);
  } else {
    // Removes the id and session an unusable entry put into the record, so the upload runs under
    // the request's own id.
    ClearResumeData(params.get(), record);
    item = std::make_unique<UploadItemImpl>(record);
  }
  // The item must exist first, as the job takes it as its delegate. Starting is left to StartJob.
  item->SetJob(CreateUploadJob(item.get(), item->job_params()));
  return item;
}

std::unique_ptr<UploadJob> CreateUploadJob(UploadItemImpl* item, const UploadJobParams& record) {
  const UploadUrlParameters* params = record.params.get();
  const bool eligible = params != nullptr && params->multipart_allowed && record.source_size >= kMultipartMinimumSize;
  const int32_t kind = ChooseJobKind(record);
  if (kind == kUploadJobResumeParts || kind == kUploadJobResumeComplete) {
    return std::make_unique<MultiPartResumeUploadJob>(item, record);
  }
  if (eligible) return std::make_unique<MultiPartUploadJob>(item, record);
  return std::make_unique<SimpleUploadJob>(item, record);
}

}  // namespace wXfer
