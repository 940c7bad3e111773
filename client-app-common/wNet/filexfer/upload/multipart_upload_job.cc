/*
 * Drives one large upload as a chain of main-runner steps: digest, init, repeated passes over the
 * missing parts, then complete. Each step ends by posting or sending the next one, and the answer
 * comes back as a task that first looks at `finished_`. The map `completed_` is the record of
 * progress: a pass is built from what it lacks, and its size decides when to complete. Part
 * failures lead to a delayed pass, a restart from the digest, or the end of the job. The resumed
 * variant fills the same state from a stored record and joins the chain after init.
 */
#include "wNet/filexfer/upload/multipart_upload_job.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "ambit/log.h"
#include "veklib/clock.h"
#include "veklib/utf8.h"
#include "vorltask/runner_names.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/filexfer/upload/upload_digest.h"
#include "wNet/filexfer/upload/upload_factory.h"
#include "wNet/filexfer/upload/upload_file.h"
#include "wNet/filexfer/upload/upload_job_factory.h"
#include "wNet/filexfer/upload/upload_protocol.h"
#include "wNet/filexfer/upload/upload_response_entity.h"
#include "wNet/filexfer/upload/upload_tasks.h"
#include "wNet/request/http_request.h"

namespace wXfer {

namespace {

using QV_webservice::httprequest::IHttpRequest;
using MainFunction = std::function<void(MultiPartUploadJob&)>;

// Monotonic, so a change of the wall clock cannot distort elapsed times; fractions of a
// millisecond are dropped.
int64_t NowMs() { return Vek::clock::MonotonicMicros() / 1000; }

// Statuses that make a part or complete failure start the whole session over: 400, 404 and 500
// upwards. A status of 0 is not among them, so a failure without an HTTP answer is judged by its
// error code.
bool IsRestartStatus(int32_t status) { return status == 400 || status == 404 || status >= 500; }

// Posts `function` to the main runner for the job behind `weak`: it runs while the job exists and
// is alive. Callable from any thread; touches no job.
bool PostToJob(const std::weak_ptr<WeakHolder<MultiPartUploadJob>>& weak, const std::shared_ptr<std::atomic<bool>>& alive,
               const std::string& key, const char* name, MainFunction function, int64_t delayMs = 0) {
  return PostUploadTask(vorltask::kMainThreadRunner, wNet::MakeTaskLocation(__FILE__, __LINE__, name), key,
                        [weak, alive, function = std::move(function)] {
                          // The flag is tested before the holder is followed, so a task that was
                          // already queued when the destructor ran stops here.
                          if (!alive->load()) return;
                          if (MultiPartUploadJob* job = WeakHolder<MultiPartUploadJob>::Get(weak)) function(*job);
                        },
                        delayMs) != nullptr;
}

std::shared_ptr<UploadResponseEntity> FailureEntity(int32_t code, int32_t status, int32_t serverCode,
                                                    const std::string& message, const std::string& body) {
  auto entity = std::make_shared<UploadResponseEntity>();
  entity->success = 0;
  entity->error = code;
  entity->http_status = status;
  entity->server_code = serverCode;
  // The server's own code wins over the HTTP status: server code 0 with status 500 gives detail
  // 500, server code 17 with status 500 gives 17.
  entity->detail = serverCode != 0 ? serverCode : status;
  entity->message = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(message));
  if (!body.empty()) entity->SetBody(body);
  return entity;
}

}  // namespace

Vek::CStringT<wchar_t> MakeControlRequestId(const char* prefix) {
  char text[64];
  // The clock is read in microseconds and multiplied by 10, so 1000000 with prefix "init" gives
  // "init_10000000". Two calls with one prefix in the same microsecond give the same id. Text
  // beyond 63 characters is cut at the end, where the digits are, so prefixes must stay short.
  std::snprintf(text, sizeof text, "%s_%lld", prefix, static_cast<long long>(Vek::clock::WallMicros() * 10));
  return Vek::CStringT<wchar_t>(Vek::Utf8ToWide(text));
}

// A positive `upload_size` takes precedence over `source_size`; the result stays fixed, and part
// count, part lengths and the size limit all derive from it.
MultiPartUploadJob::MultiPartUploadJob(Delegate* delegate, const UploadJobParams& params)
    : delegate_(delegate),
      params_(params),
      total_(params.upload_size > 0 ? params.upload_size : params.source_size),
      alive_(std::make_shared<std::atomic<bool>>(true)),
      stop_digest_(std::make_shared<std::atomic<bool>>(false)),
      weak_holder_(WeakSelf::Make(this)) {
  // The address keeps the keys of a job apart from those of the job that replaces it.
  const std::string tail = Vek::WideToUtf8(params.id.view()) + "_" + std::to_string(reinterpret_cast<uintptr_t>(this));
  file_task_key_ = "multijob_io_" + tail;
  main_task_key_ = "multijob_main_" + tail;
}

MultiPartUploadJob::~MultiPartUploadJob() {
  // The flags and the holder are cleared first, so tasks that escape the cancels below find no
  // job. The transfer keeps a raw pointer to this job as its delegate, so it is cancelled and
  // destroyed while the members still exist, and before the job lets go of the file they share.
  alive_->store(false);
  stop_digest_->store(true);
  weak_holder_->object = nullptr;
  CancelUploadTasks(file_task_key_);
  CancelUploadTasks(main_task_key_);
  DropControlRequest();
  if (transfer_ != nullptr) transfer_->Cancel(false);
  transfer_.reset();
  file_.reset();
}

// ---- Helpers ------------------------------------------------------------------------------------

int32_t MultiPartUploadJob::PartCount() const {
  if (part_size_ <= 0 || total_ <= 0) return 0;
  // Rounds up: 12000000 bytes in parts of 5242880 give 17242879 / 5242880 = 3 parts.
  return static_cast<int32_t>((total_ + part_size_ - 1) / part_size_);
}

// Parts are numbered from 1. The last one takes the remainder: with 12000000 bytes in 3 parts,
// part 3 has 12000000 - 2 * 5242880 = 1514240 bytes. Zero or a negative number gives 0; a number
// beyond the count gives the full part size.
int64_t MultiPartUploadJob::PartLength(int32_t part) const {
  const int32_t count = PartCount();
  if (part <= 0 || count <= 0 || part_size_ <= 0) return 0;
  if (part == count) return std::max<int64_t>(total_ - static_cast<int64_t>(count - 1) * part_size_, 0);
  return part_size_;
}

bool MultiPartUploadJob::PostMain(const char* name, MainFunction function, int64_t delayMs) {
  // The shared key lets the destructor and RestartSession withdraw whatever is still queued for
  // this job.
  return PostToJob(weak_holder_, alive_, main_task_key_, name, std::move(function), delayMs);
}

void MultiPartUploadJob::PostToMainThread(const char* name, MainFunction function) {
  if (!function) return;
  // Running inline keeps the order of the caller's steps: FailJob relies on it to send the abort
  // before it reports the failure to the delegate.
  if (OnMainRunner()) {
    function(*this);
    return;
  }
  if (!PostMain(name, std::move(function))) {
    WLOG(ambit::kLogWarning, "Up9mpPst0Fn", << "a multipart upload could not post " << name << " and ends");
    finished_ = true;
  }
}

// The client captures copies and no `this`, because it runs on another thread and may outlive the
// job. `Reply` has to own its data, since it is used on the main runner after the request is gone.
template <typename Reply>
void MultiPartUploadJob::InstallReplyClient(IHttpRequest* request, const char* name, Reply (*read)(IHttpRequest*),
                                            void (MultiPartUploadJob::*handle)(const Reply&)) {
  std::weak_ptr<WeakSelf> weak = weak_holder_;
  std::shared_ptr<std::atomic<bool>> alive = alive_;
  const std::string key = main_task_key_;
  request->setResUploaderClient(std::make_shared<UploadRequestCallbackClient>(
      [weak, alive, key, name, read, handle](IHttpRequest* finished, const std::shared_ptr<UploadResponseEntity>&) {
        if (!alive->load()) return;
        // Read here, on the delivery thread: the request is freed once this returns.
        Reply reply = read(finished);
        (void)PostToJob(weak, alive, key, name,
                        [reply = std::move(reply), handle](MultiPartUploadJob& job) { (job.*handle)(reply); });
      }));
}

bool MultiPartUploadJob::StartControlRequest(IHttpRequest* request) {
  // The id is copied before the start, because a started request belongs to the factory and may be
  // freed at any moment. On a failed start the request is still owned here and is deleted. The
  // answer reaches the job as a later main-runner task, so it cannot clear the id before it is
  // stored below.
  const Vek::CStringT<wchar_t> id = request->GetRequestID();
  if (!wnet_upload_factory().StartRequest(request)) {
    delete request;
    return false;
  }
  control_request_id_ = id;
  return true;
}

void MultiPartUploadJob::DropControlRequest() {
  // An empty id means nothing is in flight, which makes a second call harmless, such as Cancel
  // followed by the destructor.
  if (control_request_id_.IsEmpty()) return;
  wnet_upload_factory().CancelRequest(control_request_id_);
  control_request_id_.Empty();
}

void MultiPartUploadJob::RetireTransfer(bool byUser) {
  if (transfer_ == nullptr) return;
  transfer_->Cancel(byUser);
  // A shared pointer lets the lambda own the transfer and still be copied. The task has an empty
  // key on purpose of lifetime: RestartSession cancels the main key right afterwards, and that
  // must not destroy the transfer inside its own call. `transfer_` is null from here on, so the
  // next pass builds a new one.
  std::shared_ptr<IUploadTransfer> going(std::move(transfer_));
  // The transfer may be the caller: it goes from a task.
  (void)PostUploadTask(vorltask::kMainThreadRunner,
                       wNet::MakeTaskLocation(__FILE__, __LINE__, "MultiPartUploadJob::RetireTransfer"), {}, [going] {});
}

std::string MultiPartUploadJob::ComputeUploadDigest(const Vek::FilePath& path, int64_t size, const std::atomic<bool>* stop) {
  // An empty result is a normal outcome, not an error: a missing file, a read error, a stop or a
  // spent budget all let the upload go on without a digest.
  if (path.empty() || size <= 0) return {};
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  Sha256Budget budget;
  budget.max_micros = kDigestBudgetMicros;
  budget.check_every_bytes = kDigestCheckBytes;
  std::string hex;
  const DigestStatus status = Sha256OfSource(
      [file](char* buffer, size_t want) -> int64_t {
        const size_t got = std::fread(buffer, 1, want, file);
        // A short count is an error only when the stream says so; at the end of the file it is
        // passed on as the number of bytes read.
        if (got < want && std::ferror(file) != 0) return -1;
        return static_cast<int64_t>(got);
      },
      size, stop, budget, hex);
  std::fclose(file);
  if (status != DigestStatus::kOk) {
    WLOG(ambit::kLogInfo, "Up9mpDgst0N", << "the upload goes without a digest (" << static_cast<int>(status) << ")");
    return {};
  }
  return hex;
}

// ---- Start and init -------------------------------------------------------------------------------

void MultiPartUploadJob::Start() {
  if (delegate_ == nullptr) return;
  // Taken before the digest, so the time spent on digest and init counts towards the warm-up. A
  // restart does not set it again.
  start_time_ms_ = NowMs();
  InitiateMultipartUpload();
}

// Also the entry point of a restart, which computes the digest anew. What the task needs is copied
// out first, because it runs on the file runner and must not read the job's members there.
void MultiPartUploadJob::InitiateMultipartUpload() {
  std::weak_ptr<WeakSelf> weak = weak_holder_;
  std::shared_ptr<std::atomic<bool>> alive = alive_;
  std::shared_ptr<std::atomic<bool>> stop = stop_digest_;
  const int64_t total = total_;
  const Vek::FilePath path = params_.path;
  const std::string mainKey = main_task_key_;
  auto task = [weak, alive, stop, total, path, mainKey] {
    // The pointer is tested but not used: this spares reading a large file for a job that has
    // already gone.
    if (WeakSelf::Get(weak) == nullptr) return;
    if (total >= kMaxTotalBytes) {
      (void)PostToJob(weak, alive, mainKey, "MultiPartUploadJob::FailJobFileTooLarge", [](MultiPartUploadJob& job) {
        if (job.finished_ || job.delegate_ == nullptr) return;
        job.finished_ = true;
        job.delegate_->OnJobFailed(kUploadFileTooLarge,
                                   MakeUploadErrorEntity(kUploadFileTooLarge, "file size exceeds 8 GiB upload limit"));
      });
      return;
    }
    std::string digest = ComputeUploadDigest(path, total, stop.get());
    (void)PostToJob(weak, alive, mainKey, "MultiPartUploadJob::DoInitiateMultipartUpload",
                    [digest = std::move(digest)](MultiPartUploadJob& job) {
                      job.DoInitiateMultipartUploadOnMainThread(digest);
                    });
  };
  // When the file runner takes no task, init goes ahead at once with an empty digest instead of
  // failing the upload.
  if (PostUploadTask(vorltask::kXferDownloadTaskRunner,
                     wNet::MakeTaskLocation(__FILE__, __LINE__, "MultiPartUploadJob::InitiateMultipartUpload digest"),
                     file_task_key_, task) == nullptr) {
    DoInitiateMultipartUploadOnMainThread({});
  }
}

void MultiPartUploadJob::DoInitiateMultipartUploadOnMainThread(const std::string& digest) {
  // A cancel during the digest sets `finished_`, and the init is then not sent.
  if (delegate_ == nullptr || finished_) return;
  UploadUrlParameters* params = params_.params.get();
  if (params != nullptr) {
    // The digest travels in the shared parameters, from which the request is built. It is written
    // even when empty, so a restart whose digest failed does not send the value of the previous
    // attempt.
    UploadServiceContext context = params->service_context;
    context.digest = digest;
    params->service_context = context;
    params->service_context_flag = true;
    // The context's host request record, when it has one, goes with every request of the upload.
    if (context.host_request.has_value()) params->host_request_options = context.host_request;
  }
  IHttpRequest* request =
      BuildInitRequest(params, params_.channel_type, total_, params_.path, MakeControlRequestId("init"));
  if (request == nullptr) {
    finished_ = true;
    delegate_->OnJobFailed(kUploadInternal, MakeUploadErrorEntity(kUploadInternal, "failed to build init request"));
    return;
  }
  // The client has to be in place before the start, since the answer may arrive on the delivery
  // thread straight away.
  InstallReplyClient(request, "MultiPartUploadJob::OnInitResponse", &ParseInitReply, &MultiPartUploadJob::OnInitResponse);
  if (!StartControlRequest(request)) {
    finished_ = true;
    delegate_->OnJobFailed(kUploadInternal, MakeUploadErrorEntity(kUploadInternal, "failed to start init request"));
  }
}

void MultiPartUploadJob::OnInitResponse(const InitReply& reply) {
  // The request has been answered, so its id is forgotten first; otherwise a later cancel would
  // try to drop it.
  control_request_id_.Empty();
  if (finished_ || delegate_ == nullptr) return;
  if (reply.ok && reply.http_status == 201) {
    // The server already holds the file.
    finished_ = true;
    auto entity = std::make_shared<UploadResponseEntity>();
    entity->success = 1;
    entity->http_status = 201;
    if (!reply.body.empty()) entity->SetBody(reply.body);
    delegate_->OnJobCompleted(entity);
    return;
  }
  if (reply.ok) {
    // The session fields are stored before the delegate hears of them and before the first pass,
    // which copies them into its spec. `session_active_` is what later allows the last finished
    // part to trigger the complete.
    upload_id_ = reply.upload_id;
    server_path_ = reply.path;
    metadata_ = reply.metadata;
    session_active_ = true;
    delegate_->OnMultipartInitiated({upload_id_, server_path_, metadata_, part_size_, PartCount()});
    StartParts();
    return;
  }
  int32_t code = MapUploadStatus(reply.http_status);
  if (code == kUploadOk) code = kUploadOtherFailure;  // a 2xx answer that is no usable reply is a failure
  // A 404 or 413 is offered to the delegate as a simple upload, while 401, 403 and 5xx fail the
  // job directly. When the delegate accepts, the job reports no failure of its own.
  if (reply.http_status >= 400 && reply.http_status <= 499 && reply.http_status != 401 && reply.http_status != 403) {
    WLOG(ambit::kLogInfo, "Up9mpFbk0Sm", << "the server refused the multipart upload (" << reply.http_status
                                         << "): one form POST instead");
    if (delegate_->FallBackToSimpleUpload()) return;
  }
  finished_ = true;
  delegate_->OnJobFailed(code, FailureEntity(code, reply.http_status, reply.server_code, reply.error, reply.body));
}

// ---- Parts --------------------------------------------------------------------------------------

int32_t MultiPartUploadJob::ChooseParallelism(const ParallelismFacts& facts) {
  // Asking for 8 gives 4, asking for 0 gives the default 2, and the result is at least 1.
  const int32_t c = std::clamp(facts.asked > 0 ? facts.asked : kDefaultParallelParts, 1, kMaxParallelParts);
  if (facts.part_size < kMinParallelPartSize || facts.part_count <= 1) return 1;
  // Must come before the warm-up test, because -1 is also below 500 and would otherwise force one
  // part at a time.
  if (facts.elapsed_ms < 0) return c;
  if (facts.elapsed_ms < kWarmUpMs) return 1;
  if (facts.sent <= 0) return c;
  // Example: 60000000 of 100000000 bytes after 10000 ms is 6000000 bytes per second, so the
  // remaining 40000000 take about 6.7 s, under 8, and one part is chosen. With 40000000 sent, the
  // rest needs 15 s and the asked count stays. The test for a rate above 1.0 keeps a tiny divisor
  // out.
  const int64_t remaining = std::max<int64_t>(facts.total - facts.sent, 0);
  const double rate =
      static_cast<double>(facts.sent) * 1000.0 / static_cast<double>(std::max<int64_t>(facts.elapsed_ms, 1));
  if (rate > 1.0 && static_cast<double>(remaining) / rate < kSingleRemainingSeconds) return 1;
  return c;
}

int32_t MultiPartUploadJob::ChooseParallelism(int32_t partCount) {
  ParallelismFacts facts;
  facts.asked = params_.params != nullptr ? params_.params->parallel_parts : 0;
  facts.part_size = part_size_;
  facts.part_count = partCount;
  // The resumed job's Start does not set the start time, so it passes -1 and skips both the
  // warm-up and the estimate of the remaining time.
  facts.elapsed_ms = start_time_ms_ > 0 ? NowMs() - start_time_ms_ : -1;
  facts.sent = GetBytesSent();
  facts.total = total_;
  return ChooseParallelism(facts);
}

void MultiPartUploadJob::StartParts() {
  // Runs once per pass: after init, after a finished part, after a retry delay and on Resume. The
  // degree of parallelism is therefore chosen afresh as the upload advances.
  if (finished_) return;
  const int32_t count = PartCount();
  const int32_t parallel = ChooseParallelism(count);
  if (params_.params == nullptr) return;
  std::vector<UploadPartEntry> parts;
  // Lists what is not yet completed, which can include parts still being sent by the current
  // transfer. Offsets start at 0: with 5242880-byte parts, part 3 begins at 10485760.
  for (int32_t k = 1; k <= count; ++k) {
    if (completed_.count(k) == 0) parts.push_back({k, static_cast<int64_t>(k - 1) * part_size_, PartLength(k)});
  }
  if (parts.empty()) return;
  // Opened for the first pass and kept for later ones, including those after a restart, since the
  // source stays the same.
  if (file_ == nullptr && params_.params->source_kind == UploadUrlParameters::kSourceFile) {
    file_ = std::make_shared<UploadFileImpl>(params_);
  }
  UploadTransferSpec spec;
  spec.parts = std::move(parts);
  spec.params = params_.params;
  spec.file = file_;
  spec.upload_id = upload_id_;
  spec.server_path = server_path_;
  spec.metadata = metadata_;
  spec.send_sha1 = params_.channel_type == 66;
  spec.parallel_parts = parallel;
  if (transfer_ == nullptr) {
    transfer_ = std::make_unique<UploadTransferImpl>(this, total_, params_.id);
    // A new transfer knows nothing of earlier parts. For a resumed upload the recorded ones are
    // entered here so that they count as already sent.
    for (const auto& [part, done] : completed_) transfer_->MarkPartCompleted(part, done.size);
  }
  transfer_->Start(spec);
}

void MultiPartUploadJob::OnTransferProgressBridge(int64_t sent, int64_t total) {
  PostToMainThread("MultiPartUploadJob::OnTransferProgressOnMainThread", [sent, total](MultiPartUploadJob& job) {
    // Progress still queued when the job ends is dropped, so the delegate sees none after the
    // final result.
    if (job.finished_ || job.delegate_ == nullptr) return;
    job.delegate_->OnJobProgress(sent, total);
  });
}

void MultiPartUploadJob::OnTransferPartCompletedBridge(int32_t part, const std::shared_ptr<UploadResponseEntity>& entity,
                                                       int64_t /*bytes*/) {
  // Always a task: the transfer calls this inside its own report.
  if (!PostMain("MultiPartUploadJob::OnTransferPartCompletedOnMainThread",
                [part, entity](MultiPartUploadJob& job) { job.OnTransferPartCompletedOnMainThread(part, entity); })) {
    finished_ = true;
  }
}

void MultiPartUploadJob::OnTransferPartFailedBridge(int32_t part, int32_t code,
                                                    const std::shared_ptr<UploadResponseEntity>& entity) {
  if (!PostMain("MultiPartUploadJob::OnTransferPartFailedOnMainThread", [part, code, entity](MultiPartUploadJob& job) {
        job.OnTransferPartFailedOnMainThread(part, code, entity);
      })) {
    finished_ = true;
  }
}

void MultiPartUploadJob::OnTransferPartCompletedOnMainThread(int32_t part,
                                                             const std::shared_ptr<UploadResponseEntity>& entity) {
  if (finished_) return;
  const std::string etag = entity != nullptr ? Vek::WideToUtf8(entity->etag.view()) : std::string();
  const int64_t size = PartLength(part);
  // Keyed by part number, so a part reported twice replaces its entry and the size of the map
  // still counts distinct parts, as the comparison below requires.
  completed_[part] = UploadedPart{part, etag, size};
  if (transfer_ != nullptr) transfer_->MarkPartCompleted(part, size);
  if (delegate_ != nullptr) delegate_->OnPartCompleted(part, etag);
  // One success clears the count, so the retry limit applies to failures in a row and not to the
  // whole upload.
  part_retry_count_ = 0;
  if (static_cast<int32_t>(completed_.size()) == PartCount() && session_active_) {
    CompleteMultipartUpload();
  } else {
    StartParts();
  }
}

void MultiPartUploadJob::OnTransferPartFailedOnMainThread(int32_t part, int32_t code,
                                                          const std::shared_ptr<UploadResponseEntity>& entity) {
  if (finished_) return;
  // Works on a copy, because the entity is shared with the transfer that reported it and its
  // fields are overwritten below.
  auto copy = entity != nullptr ? std::make_shared<UploadResponseEntity>(*entity) : std::make_shared<UploadResponseEntity>();
  copy->success = 0;
  copy->error = code;
  copy->detail = code;
  if (copy->message.IsEmpty()) {
    const std::string text =
        copy->http_status > 0 ? "HTTP status: " + std::to_string(copy->http_status) : std::string("part upload failed");
    copy->message = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(text));
  }
  WLOG(ambit::kLogInfo, "Up9mpPrtF0l", << "upload part " << part << " failed: code " << code << ", status "
                                       << copy->http_status);
  // The order matters: a status of 500 restarts the session even if its code is retryable. After
  // three restarts the same failure falls through and is judged by its code.
  if (IsRestartStatus(copy->http_status) && session_restart_count_ < kMaxSessionRestarts) {
    RestartSession();
  } else if (IsRetryableUploadError(code)) {
    RetryOrFail(code, copy);
  } else {
    FailJob(code, copy);
  }
}

void MultiPartUploadJob::RetryOrFail(int32_t code, const std::shared_ptr<UploadResponseEntity>& entity) {
  // Another part still runs: its completion starts the next pass, which sends this part again.
  if (transfer_ != nullptr && transfer_->HasActiveWorkers()) return;
  // Parts that failed together (a server gone for a moment) wait for the one pass already
  // scheduled: one outage is one retry, not one per part.
  if (retry_pending_) return;
  if (part_retry_count_ < kMaxPartRetries) {
    // The shift uses the count before the increment, so the waits are 1000, 2000 and 4000 ms.
    const int32_t before = part_retry_count_++;
    ScheduleRetry(kRetryBaseDelayMs << before);
    return;
  }
  AbortMultipartUpload();
  Finish(code, entity);
}

void MultiPartUploadJob::ScheduleRetry(int64_t delayMs) {
  retry_pending_ = true;
  if (!PostMain("MultiPartUploadJob::ScheduleRetry", [](MultiPartUploadJob& job) {
        job.retry_pending_ = false;
        if (job.finished_) return;
        // The third failure in a row has raised the count to 3, so after its wait the job ends
        // here unless a part completed meanwhile and cleared the count.
        if (job.part_retry_count_ >= kMaxPartRetries) {
          job.AbortMultipartUpload();
          job.Finish(kUploadInternal, MakeUploadErrorEntity(kUploadInternal, "session retry limit exceeded"));
          return;
        }
        job.StartParts();
      }, delayMs)) {
    finished_ = true;
  }
}

void MultiPartUploadJob::RestartSession() {
  WLOG(ambit::kLogInfo, "Up9mpRst0Sn", << "the whole upload starts over (restart " << (session_restart_count_ + 1) << ")");
  // The transfer goes first, so that the old session gets no more parts from it while it is being
  // aborted.
  RetireTransfer(false);
  // The old session is dropped on the server before a new one is opened.
  if (!upload_id_.empty()) SendAbort(upload_id_);
  completed_.clear();
  upload_id_.clear();
  server_path_.clear();
  metadata_.clear();
  session_active_ = false;
  completing_ = false;
  // The new session may need an abort of its own, and a flag left set would suppress it.
  abort_sent_ = false;
  part_retry_count_ = 0;
  retry_pending_ = false;
  // Has to come before InitiateMultipartUpload, which posts its tasks under the same key. Part
  // reports of the old transfer that are still queued under this key go too, so they cannot mark
  // parts of the new session as done.
  CancelUploadTasks(main_task_key_);  // a retry scheduled for the old session
  if (delegate_ != nullptr) delegate_->OnResumeDataInvalid();
  ++session_restart_count_;
  InitiateMultipartUpload();
}

void MultiPartUploadJob::Finish(int32_t code, std::shared_ptr<UploadResponseEntity> entity) {
  if (finished_ || delegate_ == nullptr) return;
  // Set before the callback, so anything the delegate triggers in turn already finds the job ended
  // and no second failure is reported through here.
  finished_ = true;
  delegate_->OnJobFailed(code, std::move(entity));
}

void MultiPartUploadJob::FailJob(int32_t code, const std::shared_ptr<UploadResponseEntity>& entity) {
  // Tested before the abort as well as in Finish, so a job that has already ended sends no abort
  // from here.
  if (finished_ || delegate_ == nullptr) return;
  AbortMultipartUpload();
  Finish(code, entity);
}

// ---- Complete and abort -----------------------------------------------------------------------------

void MultiPartUploadJob::CompleteMultipartUpload() {
  PostToMainThread("MultiPartUploadJob::CompleteMultipartUpload",
                   [](MultiPartUploadJob& job) { job.DoCompleteMultipartUpload(); });
}

void MultiPartUploadJob::DoCompleteMultipartUpload() {
  // `completing_` keeps a second call from sending another complete while the first awaits its
  // answer; it is cleared on an answer, a failed start or a restart.
  if (delegate_ == nullptr || completing_ || finished_) return;
  completing_ = true;
  delegate_->OnJobPhase(0);
  std::vector<UploadedPart> parts;
  // The map iterates by ascending part number, so the request gets the parts in order whatever
  // order they finished in.
  for (const auto& [part, done] : completed_) parts.push_back(done);
  IHttpRequest* request =
      BuildCompleteRequest(params_.params.get(), upload_id_, metadata_, parts, MakeControlRequestId("complete"));
  if (request == nullptr) {
    completing_ = false;
    Finish(kUploadInternal, MakeUploadErrorEntity(kUploadInternal, "failed to build complete request"));
    return;
  }
  InstallReplyClient(request, "MultiPartUploadJob::OnCompleteResponse", &ParseCompleteReply,
                     &MultiPartUploadJob::OnCompleteResponse);
  delegate_->OnJobPhase(1);
  if (!StartControlRequest(request)) {
    completing_ = false;
    Finish(kUploadInternal, MakeUploadErrorEntity(kUploadInternal, "failed to start complete request"));
  }
}

void MultiPartUploadJob::OnCompleteResponse(const CompleteReply& reply) {
  control_request_id_.Empty();
  if (finished_ || delegate_ == nullptr) return;
  delegate_->OnJobPhase(2);
  if (reply.ok) {
    completing_ = false;
    finished_ = true;
    auto entity = std::make_shared<UploadResponseEntity>();
    entity->success = 1;
    entity->http_status = reply.http_status;
    if (!reply.body.empty()) entity->SetBody(reply.body);
    if (reply.header_lines != nullptr) entity->SetHeaderLines(reply.header_lines);
    delegate_->OnJobCompleted(entity);
    return;
  }
  // A 404 restarts the upload while restarts remain; after the third it becomes
  // kUploadCompleteNotFound below. `completing_` is left set on this path because RestartSession
  // clears it.
  if (IsRestartStatus(reply.http_status) && session_restart_count_ < kMaxSessionRestarts) {
    RestartSession();
    return;
  }
  int32_t code = reply.http_status == 404 ? kUploadCompleteNotFound : MapUploadStatus(reply.http_status);
  if (code == kUploadOk) code = kUploadOtherFailure;  // a 2xx answer that is no usable reply is a failure
  completing_ = false;
  Finish(code, FailureEntity(code, reply.http_status, reply.server_code, reply.error, reply.body));
}

void MultiPartUploadJob::SendAbort(const std::string& uploadId) {
  // The id is not kept in `control_request_id_`, so neither a cancel nor the destructor withdraws
  // an abort that is under way. A request that could not start is still owned here.
  IHttpRequest* request = BuildAbortRequest(params_.params.get(), uploadId, MakeControlRequestId("abort"));
  if (request != nullptr && !wnet_upload_factory().StartRequest(request)) delete request;
}

void MultiPartUploadJob::AbortMultipartUpload() {
  if (keep_server_session_) return;
  PostToMainThread("MultiPartUploadJob::AbortMultipartUpload", [](MultiPartUploadJob& job) {
    // An empty id means no server session exists yet. The flag limits this path to one abort per
    // session, for instance when a failed job is cancelled afterwards.
    if (job.abort_sent_ || job.upload_id_.empty()) return;
    job.abort_sent_ = true;
    job.SendAbort(job.upload_id_);
  });
}

// ---- Host operations -------------------------------------------------------------------------------

void MultiPartUploadJob::Cancel(bool byUser) {
  // Set first, so tasks already queued do nothing when they run, and the delegate gets no failure
  // for a cancel. The abort at the end still goes out, because its step does not look at this
  // flag.
  finished_ = true;
  // Must be set before AbortMultipartUpload, which then leaves the server session in place; a
  // cancel by the user ends it.
  if (!byUser) keep_server_session_ = true;
  stop_digest_->store(true);
  DropControlRequest();
  if (file_ != nullptr) file_->Stop();
  RetireTransfer(byUser);
  AbortMultipartUpload();
}

void MultiPartUploadJob::Pause() {
  if (transfer_ != nullptr) transfer_->Pause();
}

void MultiPartUploadJob::Resume() {
  if (transfer_ != nullptr) transfer_->Resume();
  // Besides waking the transfer, this starts a pass for parts that are still missing; it does
  // nothing when the job has ended.
  StartParts();
}

int64_t MultiPartUploadJob::GetBytesSent() {
  // The transfer's own count is used while there is one. Before the first pass of a resumed upload
  // the recorded parts are summed instead, and after a restart the sum is 0.
  if (transfer_ != nullptr) return transfer_->GetBytesSent();
  int64_t sum = 0;
  for (const auto& [part, done] : completed_) sum += done.size;
  return sum;
}

// ---- Resumed upload ---------------------------------------------------------------------------------

void MultiPartResumeUploadJob::ApplyResumeRecord() {
  upload_id_ = params_.upload_id;
  if (upload_id_.empty()) return;
  // The recorded size has to be used, because the part numbers on the server were cut with it;
  // another size would shift the offsets and the count of the missing parts.
  part_size_ = params_.recorded_part_size > 0 ? params_.recorded_part_size : kPartSize;
  const int32_t count = PartCount();
  for (const auto& [part, tag] : params_.part_tags) {
    int64_t size = 0;
    if (part > 0 && count > 0 && part_size_ > 0) size = part == count ? PartLength(part) : part_size_;
    completed_[part] = UploadedPart{part, tag, size};
  }
  server_path_ = params_.server_path;
  metadata_ = params_.metadata;
}

void MultiPartResumeUploadJob::Start() {
  if (delegate_ == nullptr) return;
  ApplyResumeRecord();
  if (upload_id_.empty()) {
    delegate_->OnJobFailed(kUploadNotFound, MakeUploadErrorEntity(kUploadNotFound, "uploadid is empty for resume upload"));
    return;
  }
  // There is no init answer to set this, and without it the last finished part would not lead to
  // the complete.
  session_active_ = true;
  switch (ChooseJobKind(params_)) {
    case kUploadJobResumeParts:
      StartParts();
      break;
    case kUploadJobResumeComplete:
      CompleteMultipartUpload();
      break;
    default:
      delegate_->OnJobFailed(kUploadNotFound, MakeUploadErrorEntity(kUploadNotFound,
                                                                    "resume job requires fresh init instead of resume path"));
      break;
  }
}

}  // namespace wXfer
