// How an upload gets its item and its job: the job parameters record, the choice between a simple
// upload, a fresh multipart upload and the two kinds of resumed multipart upload, and the
// factories. Only plain file uploads get an item (a buffer or an enciphered source gets none, which
// the manager reports as error 10).
//
// Main thread ("main.thread.runner"), like the items and jobs they make.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pelm/ref_count.h"
#include "wNet/filexfer/upload/upload_job.h"
#include "wNet/filexfer/upload/upload_job_params.h"
#include "wNet/filexfer/upload/upload_url_parameters.h"

namespace wXfer {

class UploadItemImpl;
struct UploadDBEntry;

// Kinds of job ChooseJobKind answers.
inline constexpr int32_t kUploadJobSimple = 0;           // one form POST
inline constexpr int32_t kUploadJobMultipart = 1;        // a fresh multipart upload
inline constexpr int32_t kUploadJobResumeParts = 2;      // a recorded upload with parts left
inline constexpr int32_t kUploadJobResumeComplete = 3;   // a recorded upload with every part sent
// Files below this size are sent in one request even when multipart is allowed.
inline constexpr int64_t kMultipartMinimumSize = 6291456;

// The record of a request; with a resume entry, the entry's id and server session.
UploadJobParams BuildJobParams(const xqv::ref_auto_ptr<UploadUrlParameters>& params, const UploadDBEntry* entry,
                               int64_t size, int64_t updateTime, const std::string& uploadKey,
                               const SourceIdentity& identity = {});
// Clears the resume fields of a record (id and part size from the parameters again).
void ClearResumeData(const UploadUrlParameters* params, UploadJobParams& record);
// The known part count, else the size over the part size rounded up; 0 when either is unknown.
int32_t PartCount(const UploadJobParams& record);
int32_t ChooseJobKind(const UploadJobParams& record);

std::unique_ptr<UploadItemImpl> CreateUploadItem(const xqv::ref_auto_ptr<UploadUrlParameters>& params,
                                                 const UploadDBEntry* entry, int64_t size, int64_t updateTime,
                                                 const std::string& uploadKey, const SourceIdentity& identity = {});
// The job of a record: a resumed multipart job for kinds 2 and 3, a multipart job for a file of at
// least 6 MiB whose parameters allow it, else a simple job; the item is its delegate.
std::unique_ptr<UploadJob> CreateUploadJob(UploadItemImpl* item, const UploadJobParams& record);

}  // namespace wXfer
