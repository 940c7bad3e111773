// DownloadItemImpl: construction, observers, start, target, progress, completion, release of the
// file and diagnostics. Interruption and resumption are in download_item_impl_interrupt.cc.
#include "wNet/filexfer/download/download_item_impl.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "ambit/log.h"
#include "vekbiz/process_type.h"
#include "veklib/file_util.h"
#include "veklib/utf8.h"
#include "wNet/Telemetry/web_request_telemetry.h"
#include "wNet/filexfer/download/download_event_types.h"
#include "wNet/filexfer/download/download_file.h"
#include "wNet/filexfer/download/download_response_entity.h"
#include "wNet/filexfer/xfer_tasks.h"
#include "wNet/request/helpers/vorl_helper.h"
#include "wNet/request/request_diagnostic_info.h"
#include "wnetutils/vorl_crypto_util.h"

namespace wXfer {

namespace {

// The table is indexed by the numeric value of ItemInternalState, so its order must follow the
// enum. A state inserted in the middle of the enum shifts the later names unless the table and the
// bound of 9 in DebugDownloadStateString change with it.
constexpr const char* kStateNames[] = {"INITIAL",     "TARGET_PENDING", "INTERRUPTED_TARGET_PENDING",
                                       "TARGET_RESOLVED", "IN_PROGRESS", "COMPLETING",
                                       "COMPLETE",    "INTERRUPTED",    "RESUMING",
                                       "CANCELLED"};

// Telemetry of a finished download: counter pairs, kinds and subkinds of the request events.
constexpr int32_t kApmResumeFirst = 98, kApmResumeSecond = 97;
constexpr int32_t kApmCategory3First = 73, kApmCategory3Second = 71;
constexpr int32_t kApmCategory1First = 100, kApmCategory1Second = 99;
constexpr int32_t kTelemetryKindDownload = 3;
// ReportTelemetry can send a resume event and a category event for the same download; the subkind
// tells the two apart, since both carry the same kind.
constexpr int32_t kSubkindResume = 2, kSubkindCategory3 = 3, kSubkindCategory1 = 5;
constexpr int32_t kTransferKindDownloadItem = 2;  // the transfer kind an item gives its record

// Log lines, task keys and digest comparison work on UTF-8 text, while the item keeps its guid and
// hashes as wide strings.
std::string Utf8(const Vek::CStringT<wchar_t>& text) { return Vek::WideToUtf8(text.view()); }

// Compares byte by byte, so it suits ASCII text such as hex digests: "ABcd" equals "abcd". The
// casts to unsigned char are needed because std::tolower has undefined behaviour for negative char
// values.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The result is a view into the caller's text and must not outlive it; callers that keep the
// result copy it into a std::string. Text of nothing but whitespace gives an empty view.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The target with the extension the MIME table gives the media type (the text before the first
// ";"); the target itself when the table has none. Only the table's own extensions are used, so
// a server's Content-Type can never move the file out of its folder or give it another name.
Vek::FilePath WithMimeExtension(const Vek::FilePath& target, const std::string& mime_type) {
  // With "text/html; charset=utf-8" the lookup key is "text/html". Without a ";" find returns npos
  // and substr keeps the whole text.
  const std::string media(Trimmed(std::string_view(mime_type).substr(0, mime_type.find(';'))));
  Vek::CStringT<char> ext;
  if (media.empty() || !QV_webservice::CVorlHelper::ExtFromMime(Vek::CStringT<char>(media), ext)) return target;
  const std::string table = ext.str();
  // An extension holding a "/" would turn the last path component into a folder and a file, so the
  // target is kept unchanged instead.
  if (table.empty() || table.find('/') != std::string::npos) return target;
  std::string extension;
  // The table may give the extension with or without its dot; both end up with exactly one leading
  // dot. For a target "report.bin", an entry of "html" or ".html" gives "report.html".
  if (table[0] != '.') extension = '.';
  extension += table;
  return target.RemoveExtension().AddExtension(extension);
}

}  // namespace

// Values outside 1 to 9, which include INITIAL itself, give "INITIAL", so the table is never read
// out of bounds. A log line saying "INITIAL" can therefore also stand for an out-of-range state.
std::string DebugDownloadStateString(ItemInternalState state) {
  const auto value = static_cast<int32_t>(state);
  if (value < 1 || value > 9) return kStateNames[0];
  return kStateNames[value];
}

// Collapses the internal states into what callers may see. COMPLETING still reads as IN_PROGRESS,
// so a caller does not see COMPLETE before MarkCompleted has run, and an item waiting in
// INTERRUPTED_TARGET_PENDING does not look interrupted until its target is resolved.
DownloadPublicState PublicStateOf(ItemInternalState state) {
  switch (state) {
    case ItemInternalState::INITIAL:
    case ItemInternalState::TARGET_PENDING:
    case ItemInternalState::INTERRUPTED_TARGET_PENDING:
    case ItemInternalState::TARGET_RESOLVED:
    case ItemInternalState::IN_PROGRESS:
    case ItemInternalState::COMPLETING:
    case ItemInternalState::RESUMING:
      return DownloadPublicState::IN_PROGRESS;
    case ItemInternalState::COMPLETE:
      return DownloadPublicState::COMPLETE;
    case ItemInternalState::CANCELLED:
      return DownloadPublicState::CANCELLED;
    case ItemInternalState::INTERRUPTED:
      return DownloadPublicState::INTERRUPTED;
    default:
      return DownloadPublicState::INVALID_STATE;
  }
}

// Takes the raw number from a restore record, so any value must be accepted. The mapping loses
// detail: an item recorded as 0 comes back as IN_PROGRESS whichever internal state it had. Numbers
// outside 0 to 3 become MAX, which PublicStateOf turns into INVALID_STATE.
ItemInternalState InternalStateOfPublic(int32_t public_state) {
  switch (public_state) {
    case 0:
      return ItemInternalState::IN_PROGRESS;
    case 1:
      return ItemInternalState::COMPLETE;
    case 2:
      return ItemInternalState::CANCELLED;
    case 3:
      return ItemInternalState::INTERRUPTED;
    default:
      return ItemInternalState::MAX;
  }
}

// The face the download file reports through. It may be called on the file runner at any time
// until the file is destroyed, also after the item is gone: it only posts tasks to the main
// runner, which find the item through its weak holder.
class DownloadItemImpl::DestinationRelay final : public DownloadDestinationObserver {
 public:
  // Takes copies of the weak holder and of the key instead of a pointer to the item, so the relay
  // can outlive the item without referring to it.
  DestinationRelay(std::weak_ptr<DownloadItemWeakHolder> holder, std::string main_key)
      : holder_(std::move(holder)), main_key_(std::move(main_key)) {}

  // The non-bridge calls go through the bridges too, so a report reaches the item as a posted task
  // whichever of the two the file calls.
  void DestinationUpdate(int64_t bytes_so_far, int64_t bytes_per_sec,
                         const std::vector<ReceivedSlice>& slices) override {
    DestinationUpdateBridge(bytes_so_far, bytes_per_sec, slices);
  }
  void DestinationError(DownloadInterruptReason reason, int64_t bytes_so_far) override {
    DestinationErrorBridge(reason, bytes_so_far);
  }
  // A report made this way carries no word on whether the file was closed, so false is logged for
  // it.
  void DestinationCompleted(int64_t total_bytes) override { DestinationCompletedBridge(total_bytes, false); }

  void DestinationUpdateBridge(int64_t bytes_so_far, int64_t bytes_per_sec,
                               const std::vector<ReceivedSlice>& slices) override {
    // The slices are captured by value because the task runs after this call has returned, when
    // the caller's vector may have changed or gone.
    Post("DestinationUpdateBridge", __LINE__, [bytes_so_far, bytes_per_sec, slices](DownloadItemImpl* item) {
      item->DestinationUpdate(bytes_so_far, bytes_per_sec, slices);
    });
  }
  void DestinationErrorBridge(DownloadInterruptReason reason, int64_t bytes_so_far) override {
    Post("DestinationErrorBridge", __LINE__,
         [reason, bytes_so_far](DownloadItemImpl* item) { item->DestinationError(reason, bytes_so_far); });
  }
  void DestinationCompletedBridge(int64_t total_bytes, bool file_closed) override {
    Post("DestinationCompletedBridge", __LINE__, [total_bytes, file_closed](DownloadItemImpl* item) {
      // The event log entry is the only use of file_closed; the item completes in the same way for
      // either value. The entry is written first so that it precedes the events of the completion
      // it triggers.
      item->AddEventLogEntry(kEventDataComplete,
                             std::move(Vek::WValue::Dict().Set("file_closed", file_closed).Set("total_bytes", total_bytes)));
      item->DestinationCompleted(total_bytes);
    });
  }

 private:
  // The task carries the item's main key, so the item's destructor can cancel it while it is
  // queued. If it runs all the same, the holder check drops the report once the item is gone.
  void Post(const char* name, int line, std::function<void(DownloadItemImpl*)> body) {
    std::weak_ptr<DownloadItemWeakHolder> holder = holder_;
    (void)PostXferTask(vorltask::kMainThreadRunner, ::wNet::MakeTaskLocation(__FILE__, line, name), main_key_,
                     [holder, body = std::move(body)] {
                         // Locking the holder keeps only the holder alive, not the item, so the
                         // item pointer has to be checked as well. The destructor nulls that
                         // pointer on the main runner, where this task also runs, so it cannot
                         // change between the check and the call.
                         std::shared_ptr<DownloadItemWeakHolder> strong = holder.lock();
                         if (strong != nullptr && strong->item != nullptr) body(strong->item);
                       });
  }

  const std::weak_ptr<DownloadItemWeakHolder> holder_;
  const std::string main_key_;
};

// Builds an item for a new download from the create info. The reason of a failed response is kept
// in last_reason_ at once, but the state moves only when Start is called with the same result.
DownloadItemImpl::DownloadItemImpl(DownloadItemImplDelegate* delegate, uint32_t id, const DownloadCreateInfo& info)
    : guid_(info.guid),
      id_(id),
      url_chain_(info.url_chain),
      start_time_(info.start_time),
      mime_type_(info.mime_type),
      original_mime_type_(info.original_mime_type),
      last_modified_(info.last_modified),
      etag_(info.etag),
      params_(info.download_parameters),
      total_bytes_(info.total_bytes),
      last_reason_(info.result) {
  // The requested path serves as the target until target determination replaces it in
  // OnDownloadTargetDetermined. Without save info the range and paths keep their defaults.
  if (info.save_info != nullptr) {
    save_info_text_ = Utf8(info.save_info->name_text);
    forced_file_path_ = info.save_info->file_path;
    range_start_ = info.save_info->range_from;
    range_end_ = info.save_info->range_to;
    target_path_ = info.save_info->file_path;
  }
  InitCommon(delegate);
}

// Rebuilds an item from a stored record without a file, a job or download parameters. Code that
// depends on params_ has to cope with null here; ReportTelemetry, for instance, returns at once.
DownloadItemImpl::DownloadItemImpl(DownloadItemImplDelegate* delegate, const DownloadItemRestoreInfo& info)
    : guid_(info.guid),
      id_(info.id),
      url_chain_(info.url_chain),
      start_time_(info.start_time),
      range_start_(info.range_start),
      range_end_(info.range_end),
      mime_type_(info.mime_type),
      original_mime_type_(info.original_mime_type),
      last_modified_(info.last_modified),
      etag_(info.etag),
      url_token_(info.url_token),
      target_path_(info.target_path),
      current_path_(info.current_path),
      received_bytes_(info.received_bytes),
      all_data_saved_(info.public_state == static_cast<int32_t>(DownloadPublicState::COMPLETE)),
      hash_text_(info.hash_text),
      end_time_(info.end_time),
      state_(InternalStateOfPublic(info.public_state)),
      total_bytes_(info.total_bytes),
      received_slices_(info.received_slices),
      last_reason_(info.last_reason),
      paused_(info.paused),
      auto_resume_count_(info.auto_resume_count),
      restored_from_history_(true) {
  InitCommon(delegate);
}

// Shared tail of both constructors; it must run before any task is posted, since it creates the
// keys, the holder and the relay that posting relies on. The keys derive from the guid alone, so
// two live items with the same guid would share them, and destroying one would cancel the queued
// tasks of the other.
void DownloadItemImpl::InitCommon(DownloadItemImplDelegate* delegate) {
  delegate_ = delegate;
  // Balanced by the decrement in the destructor. The delegate is used through a raw pointer, so it
  // has to outlive the items attached to it.
  if (delegate_ != nullptr) ++delegate_->attached_item_count;
  const std::string guid = Utf8(guid_);
  main_task_key_ = guid + "@main";
  io_task_key_ = guid + "@io";
  weak_holder_ = std::make_shared<DownloadItemWeakHolder>();
  weak_holder_->item = this;
  // The flag is shared with tasks on the file runner, which hold their own reference to it. They
  // test it before touching the raw file pointer they captured.
  file_attached_ = std::make_shared<std::atomic<bool>>(false);
  relay_ = std::make_shared<DestinationRelay>(weak_holder_, main_task_key_);
  diagnostics_ = wNet::MakeFileTransferDiagnosticInfo();
  if (diagnostics_ != nullptr) {
    Vek::CAutoLock guard(wNet::DiagnosticsLock());
    diagnostics_->transfer_kind = kTransferKindDownloadItem;
  }
}

// The order matters. Observers hear first, while the item is still whole. Queued tasks are then
// cancelled and the holder is cleared, so nothing can call back into a dying item. The job goes
// before the file because Start gave it the raw file pointer. The file is detached, not cancelled,
// so the partial data stays on disk.
DownloadItemImpl::~DownloadItemImpl() {
  // The loop runs over a copy because an observer may call RemoveObserver on itself while it is
  // told, which would invalidate iterators into observers_.
  std::vector<Observer*> observers = observers_;
  for (Observer* observer : observers) observer->OnDownloadDestroyed(this);
  if (delegate_ != nullptr) --delegate_->attached_item_count;
  // The file's own tasks carry keys of that file object; it cancels them when it goes.
  CancelXferTasks(io_task_key_);
  CancelXferTasks(main_task_key_);
  // Callbacks already handed to the delegate, the job or the file are not covered by the cancelled
  // keys. They hold this holder weakly and find a null item if some other reference still keeps it
  // alive.
  weak_holder_->item = nullptr;
  job_.reset();
  if (download_file_ != nullptr) DisposeFile(FileDisposal::kDetach);
}

void DownloadItemImpl::AddEventLogEntry(int32_t type, Vek::WValue::Dict params) {
  if (event_log_ != nullptr) (void)event_log_->AddEntry(type, ns_event_log::EventLogPhase_None, std::move(params));
}

// Runs body later on the main runner, or not at all if the item has gone by then. The body
// receives the item as its argument and should not capture this, because only the argument has
// passed the liveness check.
void DownloadItemImpl::PostToMain(const char* name, int line, std::function<void(DownloadItemImpl*)> body) {
  std::weak_ptr<DownloadItemWeakHolder> holder = weak_holder_;
  (void)PostXferTask(vorltask::kMainThreadRunner, ::wNet::MakeTaskLocation(__FILE__, line, name), main_task_key_,
                     [holder, body = std::move(body)] {
                       std::shared_ptr<DownloadItemWeakHolder> strong = holder.lock();
                       if (strong != nullptr && strong->item != nullptr) body(strong->item);
                     });
}

// Null is ignored and a second add of the same observer has no effect, so an observer is told once
// per notification and one RemoveObserver is enough. The list holds raw pointers without
// ownership: an observer must remove itself before it is destroyed.
void DownloadItemImpl::AddObserver(Observer* observer) {
  if (observer == nullptr) return;
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) observers_.push_back(observer);
}

void DownloadItemImpl::RemoveObserver(Observer* observer) {
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it != observers_.end()) observers_.erase(it);
}

void DownloadItemImpl::NotifyObservers() {
  // The flag is set on the way in and cleared after the last observer. A change made by an
  // observer during the round causes no second round, so observers told earlier in the round learn
  // of it with the next notification.
  if (notifying_observers_) return;
  notifying_observers_ = true;
  // An observer may remove another (or itself) while it is told: only those still listed hear.
  const std::vector<Observer*> observers = observers_;
  for (Observer* observer : observers) {
    if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end()) {
      observer->OnDownloadUpdated(this);
    }
  }
  notifying_observers_ = false;
}

// Only stores the options. The file receives them in Start, so a change made while a file is
// attached takes effect with the next start.
void DownloadItemImpl::SetEncryptOptions(const DownloadEncryptOptions& options) {
  encrypt_options_.alg = options.alg;
  encrypt_options_.key_a = options.key_a;
  encrypt_options_.key_b = options.key_b;
}

// The last entry of the chain is the address in effect after redirects. The static empty string is
// there because the method returns a reference, which must stay valid when the chain is empty.
const std::string& DownloadItemImpl::GetURL() const {
  static const std::string kEmpty;
  return url_chain_.empty() ? kEmpty : url_chain_.back();
}

const std::string& DownloadItemImpl::GetUrlToken() {
  // An empty token means "not computed yet". When there is no URL, no crypto utility or the digest
  // fails, it stays empty and the next call tries again; a token restored from a stored record is
  // used as it is.
  if (url_token_.empty() && !GetURL().empty()) {
    if (Vek::IVorlCryptoUtil* crypto = GetWNetCryptoUtil()) {
      std::string token;
      if (crypto->UrlDigest(GetURL(), token)) url_token_ = std::move(token);
    }
  }
  return url_token_;
}

// The job's answer exists only after Start, so the result is false before that. The toggle is read
// on every call, so the answer can change during a download.
bool DownloadItemImpl::UsesParallelRequests() const {
  return job_ != nullptr && job_->CanSplitRequests() && ParallelDownloadToggleOn();
}

std::string DownloadItemImpl::DescribeForLog(bool verbose) const {
  std::string text = "{ id = " + std::to_string(static_cast<int32_t>(id_)) + " state = " + GetStateName();
  if (verbose) {
    // The longest possible text, two 20-character numbers with their labels, takes about 60
    // characters, so 128 is enough.
    char buffer[128];
    std::snprintf(buffer, sizeof(buffer), " total = %" PRId64 " received = %" PRId64, total_bytes_, received_bytes_);
    text += buffer;
    text += " reason = " + DownloadInterruptReasonToString(last_reason_);
    text += paused_ ? " paused = T" : " paused = F";
  }
  text += " }";
  return text;
}

bool DownloadItemImpl::GetResumeOption() const {
  return params_ != nullptr && params_->save_info() != nullptr && params_->save_info()->legacy_mode;
}

// The pointer is owned by relay_. DisposeFile shares the relay with the closure that lets the file
// go, because the file can still report through this pointer after the item is destroyed.
DownloadDestinationObserver* DownloadItemImpl::GetDestinationObserver() { return relay_.get(); }

// Performs no check that the transition is allowed; each caller tests the state it starts from. A
// change to the current state is ignored and not logged.
void DownloadItemImpl::ChangeState(ItemInternalState state) {
  if (state == state_) return;
  const ItemInternalState old = state_;
  state_ = state;
  WLOG(3, "2Q6csyIz7FC",
       << "from:" << DebugDownloadStateString(old) << " to:" << DebugDownloadStateString(state) << " guid=" << Utf8(guid_));
}

void DownloadItemImpl::Start(std::unique_ptr<DownloadFile> file, std::function<void(bool)> cancel_request,
                             const DownloadCreateInfo& create_info) {
  WLOG(3, "2Q6csyIz7FB",
       << "guid=" << Utf8(guid_) << " state=" << static_cast<int32_t>(state_)
       << " addr=" << reinterpret_cast<uintptr_t>(this));
  // Stalls are counted per start, so repeated updates seen before a pause or an interruption do
  // not count against the new transfer.
  stall_count_ = 0;
  // A file still held from an earlier start keeps its data (the new one may continue it).
  if (download_file_ != nullptr) DisposeFile(FileDisposal::kDetach);
  download_file_ = std::move(file);
  response_total_ = create_info.total_size;
  if (download_file_ != nullptr) {
    download_file_->SetDiagnosticsRecord(diagnostics_);
    // Must be set before any task for this file is queued, since those tasks return at once while
    // the flag is false.
    file_attached_->store(true, std::memory_order_release);
    download_file_->SetEncryptOptions(encrypt_options_);
    download_file_->SetExpectedSize(create_info.total_bytes);
  }
  // The job takes over cancel_request and is made even for a failed response or a cancelled item,
  // because the CANCELLED branch below needs it to stop the request.
  job_ = MakeJob(this, std::move(cancel_request), create_info);
  pending_interrupt_reason_ = 0;

  // The item can be cancelled between the request and its response. The new file is then released
  // with its data and the request is stopped; the state stays CANCELLED and no target is asked
  // for.
  if (state_ == ItemInternalState::CANCELLED) {
    ReleaseDownloadFile(true);
    job_->Cancel(true);
    return;
  }
  if (create_info.result == DOWNLOAD_INTERRUPT_REASON_NONE && download_file_ != nullptr) {
    // A resumed item keeps the total it already knows; only an unknown total (0) is filled from
    // the response. The validators are compared before the slices are handed to the job, so a
    // changed resource starts with no slices.
    if (state_ == ItemInternalState::RESUMING) {
      if (total_bytes_ == 0 && create_info.total_bytes > 0) total_bytes_ = create_info.total_bytes;
      TakeValidatorsOnResume(create_info);
    }
    // A job that cannot split its request writes one continuous run, so only the bytes without a
    // gap from offset 0 can be kept. Slices (0, 100), (100, 50), (300, 40) give 150: the third
    // starts at 300 instead of 150 and ends the loop. The walk relies on the slices being ordered
    // by offset.
    if (!received_slices_.empty() && !job_->CanSplitRequests()) {
      int64_t contiguous = 0;
      for (const ReceivedSlice& slice : received_slices_) {
        if (slice.offset != contiguous) break;
        contiguous += slice.received_size;
      }
      received_bytes_ = contiguous;
      received_slices_.clear();
    }
    // The state has to change before the job starts, because OnDownloadFileInitialized ignores a
    // result that arrives in any state other than the two target-pending ones.
    ChangeState(ItemInternalState::TARGET_PENDING);
    AddEventLogEntry(kEventItemStarted,
                     std::move(Vek::WValue::Dict()
                                   .Set("is_parallelizable", job_->CanSplitRequests())
                                   .Set("received_slices", static_cast<int64_t>(received_slices_.size()))));
    std::weak_ptr<DownloadItemWeakHolder> holder = weak_holder_;
    job_->Start(download_file_.get(),
                [holder](DownloadInterruptReason reason, int64_t bytes_discarded) {
                  std::shared_ptr<DownloadItemWeakHolder> strong = holder.lock();
                  if (strong != nullptr && strong->item != nullptr) {
                    strong->item->OnDownloadFileInitialized(reason, bytes_discarded);
                  }
                },
                received_slices_);
    return;
  }
  // The reason waits here until OnTargetResolved reports it. Target determination still runs for a
  // failed response, so that the interrupted item has a target path, and it is posted so that
  // Start returns before the outcome is handled.
  pending_interrupt_reason_ = create_info.result;
  ChangeState(ItemInternalState::INTERRUPTED_TARGET_PENDING);
  PostToMain("CanDownload break", __LINE__, [](DownloadItemImpl* item) { item->DetermineDownloadTarget(); });
}

void DownloadItemImpl::OnDownloadFileInitialized(DownloadInterruptReason result, int64_t bytes_discarded) {
  // A late result is dropped here: if the item was cancelled or interrupted while the file was
  // being set up, that outcome stands.
  if (state_ != ItemInternalState::TARGET_PENDING && state_ != ItemInternalState::INTERRUPTED_TARGET_PENDING) return;
  if (download_file_ == nullptr) return;
  AddEventLogEntry(kEventFileInitialized,
                   std::move(Vek::WValue::Dict().Set("result", static_cast<int32_t>(result)).Set("internal_state", GetStateName())));
  // The discarded bytes add up over all starts of the item, and the delegate is told after the sum
  // is updated so that it can read the new value.
  if (bytes_discarded > 0) {
    bytes_discarded_ += bytes_discarded;
    if (delegate_ != nullptr) delegate_->ReportDiscardedBytes(this);
  }
  if (result == DOWNLOAD_INTERRUPT_REASON_NONE) {
    DetermineDownloadTarget();
    return;
  }
  error_code_ = kErrorFileSetup;
  // The path has to be saved before ReleaseDownloadFile, which gives up the file object and clears
  // the current path.
  resume_path_text_ = download_file_->GetCurrentPath().AsWide();
  ReleaseDownloadFile(true);
  InterruptDiscardingBytes(result);
  // The reason is parked until the target is resolved; resolving it now ends the download with
  // that reason (an item left waiting here would never report a result to its caller).
  DetermineDownloadTarget();
}

void DownloadItemImpl::DetermineDownloadTarget() {
  if (delegate_ == nullptr) return;
  std::weak_ptr<DownloadItemWeakHolder> holder = weak_holder_;
  // The delegate may answer at once or much later, so the callback holds the item weakly and an
  // answer for a destroyed item is dropped.
  delegate_->DetermineDownloadTarget(this, [holder](DownloadTargetInfo info) {
    std::shared_ptr<DownloadItemWeakHolder> strong = holder.lock();
    if (strong != nullptr && strong->item != nullptr) strong->item->OnDownloadTargetDetermined(std::move(info));
  });
}

// True when the data is meant for a file (there is save info and no stream hook) but no target
// path was supplied. Items whose data goes to a stream hook may have an empty path.
bool DownloadItemImpl::IsFileModeWithoutPath(const Vek::FilePath& path) const {
  return params_ != nullptr && params_->save_info() != nullptr && !params_->save_info()->stream_hook &&
         path.empty();
}

// Four outcomes are possible: the item is cancelled, it ends with a parked reason, it goes on
// because the file already has the intermediate name, or a rename is queued on the file runner.
// Except for the cancel, each path leads to OnTargetResolved, which decides between INTERRUPTED
// and IN_PROGRESS.
void DownloadItemImpl::OnDownloadTargetDetermined(DownloadTargetInfo info) {
  if (state_ == ItemInternalState::CANCELLED) return;
  if (info.reason == DOWNLOAD_INTERRUPT_REASON_USER_SHUTDOWN || info.reason == DOWNLOAD_INTERRUPT_REASON_USER_CANCELED ||
      IsFileModeWithoutPath(info.target_path)) {
    Cancel(true);
    return;
  }
  // Only an item still waiting normally takes the reason of target determination. One already in
  // INTERRUPTED_TARGET_PENDING keeps the reason parked earlier, which is the original cause.
  if (state_ == ItemInternalState::TARGET_PENDING && info.reason != DOWNLOAD_INTERRUPT_REASON_NONE) {
    pending_interrupt_reason_ = info.reason;
    ChangeState(ItemInternalState::INTERRUPTED_TARGET_PENDING);
    OnTargetResolved();
    return;
  }
  target_path_ = info.target_path;
  target_path_with_mime_ext_ = WithMimeExtension(target_path_, mime_type_);
  target_flag_ = info.target_flag;
  if (!info.mime_type.empty()) mime_type_ = info.mime_type;

  // An item that has already failed and lost its file has nothing to rename. The paths above are
  // still recorded first, so the interrupted item shows where it was meant to go.
  if (state_ == ItemInternalState::INTERRUPTED_TARGET_PENDING &&
      (download_file_ == nullptr || !file_attached_->load(std::memory_order_acquire))) {
    OnTargetResolved();
    return;
  }
  // A resumed download usually already sits under its intermediate name, so the trip to the file
  // runner is skipped.
  if (current_path_ == info.intermediate_path) {
    OnDownloadRenamed(DOWNLOAD_INTERRUPT_REASON_NONE, info.intermediate_path);
    return;
  }
  if (download_file_ == nullptr) {
    // Nothing to rename (a start without a destination).
    OnTargetResolved();
    return;
  }
  DownloadFile* file = download_file_.get();
  std::shared_ptr<std::atomic<bool>> attached = file_attached_;
  std::weak_ptr<DownloadItemWeakHolder> holder = weak_holder_;
  const std::string main_key = main_task_key_;
  const Vek::FilePath intermediate = info.intermediate_path;
  (void)PostXferTask(vorltask::kXferDownloadTaskRunner, ::wNet::MakeTaskLocation(__FILE__, __LINE__, "DownloadFileImpl::OnDownloadTargetDetermined"), io_task_key_,
                     [file, attached, holder, intermediate] {
        // ReleaseDownloadFile clears the flag before it queues the disposal of the file, so a
        // rename still waiting in the queue must not use the pointer when it finds the flag false.
        if (!attached->load(std::memory_order_acquire)) return;
        file->RenameAndUniquify(intermediate, [holder](DownloadInterruptReason reason, const Vek::FilePath& path) {
          std::shared_ptr<DownloadItemWeakHolder> strong = holder.lock();
          if (strong != nullptr && strong->item != nullptr) strong->item->OnDownloadRenamed(reason, path);
        });
      });
}

// On failure current_path_ keeps the old name, since the file was not moved. On success the path
// reported by the file is taken, not the requested one, because uniquifying may have changed the
// name.
void DownloadItemImpl::OnDownloadRenamed(DownloadInterruptReason reason, const Vek::FilePath& path) {
  if (reason != DOWNLOAD_INTERRUPT_REASON_NONE) {
    pending_interrupt_reason_ = reason;
    error_code_ = kErrorFileSetup;
    ChangeState(ItemInternalState::INTERRUPTED_TARGET_PENDING);
  } else {
    current_path_ = path;
  }
  OnTargetResolved();
}

// The single exit from target determination. A parked reason ends the download here with the
// received bytes kept; otherwise the item enters IN_PROGRESS.
void DownloadItemImpl::OnTargetResolved() {
  ChangeState(ItemInternalState::TARGET_RESOLVED);
  if (pending_interrupt_reason_ != 0) {
    const auto reason = static_cast<DownloadInterruptReason>(pending_interrupt_reason_);
    // The state is already TARGET_RESOLVED at this point, so the interruption is no longer parked
    // for later. The parked reason is cleared only after it has been used.
    InterruptKeepingBytes(received_bytes_, reason);
    pending_interrupt_reason_ = 0;
    NotifyObservers();
    return;
  }
  ChangeState(ItemInternalState::IN_PROGRESS);
  NotifyObservers();
  // The data can be complete before the target is known. DestinationCompleted then set
  // all_data_saved_ but could not finish outside IN_PROGRESS, so without this second check a small
  // download would hang here.
  MaybeCompleteDownload();
}

// A total of 0 means unknown. When more arrives than was announced, the total is known to be wrong
// and is dropped: with a total of 1000, a report of 1200 bytes sets it to 0, while exactly 1000
// leaves it.
void DownloadItemImpl::RecordProgress(int64_t bytes_so_far, int64_t bytes_per_sec) {
  received_bytes_ = bytes_so_far;
  bytes_per_second_ = bytes_per_sec;
  if (total_bytes_ != 0 && received_bytes_ > total_bytes_) total_bytes_ = 0;
}

// Also acts as the stall detector. Each update with an unchanged byte count raises stall_count_,
// and any change sets it back to 0. Once kStallUpdates such updates come in a row, the download is
// interrupted as a timeout; until then the progress is recorded.
void DownloadItemImpl::DestinationUpdate(int64_t bytes_so_far, int64_t bytes_per_sec,
                                         const std::vector<ReceivedSlice>& slices) {
  if (bytes_so_far == received_bytes_) {
    ++stall_count_;
  } else if (stall_count_ > 0) {
    stall_count_ = 0;
  }
  if (stall_count_ < kStallUpdates) {
    RecordProgress(bytes_so_far, bytes_per_sec);
    received_slices_ = slices;
    // While paused, progress is still recorded but observers are not told, so the getters stay
    // current without update events.
    if (!paused_) NotifyObservers();
    return;
  }
  // Stalled: the bytes on disk stay (the download can continue from them).
  error_code_ = kErrorStalled;
  InterruptKeepingBytes(received_bytes_, DOWNLOAD_INTERRUPT_REASON_NETWORK_TIMEOUT);
  NotifyObservers();
}

void DownloadItemImpl::DestinationError(DownloadInterruptReason reason, int64_t bytes_so_far) {
  // The byte count reported with the error replaces the item's own, which may lag behind because
  // updates arrive only now and then.
  InterruptKeepingBytes(bytes_so_far, reason);
  NotifyObservers();
}

// Finishing needs both this call and the IN_PROGRESS state, which may come in either order. If the
// target is still pending, OnTargetResolved repeats the check.
void DownloadItemImpl::DestinationCompleted(int64_t total_bytes) {
  OnAllDataWritten(total_bytes);
  MaybeCompleteDownload();
}

// The item's own bridges only forward to the relay, so the posting rules are kept in one place.
void DownloadItemImpl::DestinationUpdateBridge(int64_t bytes_so_far, int64_t bytes_per_sec,
                                               const std::vector<ReceivedSlice>& slices) {
  relay_->DestinationUpdateBridge(bytes_so_far, bytes_per_sec, slices);
}

void DownloadItemImpl::DestinationErrorBridge(DownloadInterruptReason reason, int64_t bytes_so_far) {
  relay_->DestinationErrorBridge(reason, bytes_so_far);
}

void DownloadItemImpl::DestinationCompletedBridge(int64_t total_bytes, bool file_closed) {
  relay_->DestinationCompletedBridge(total_bytes, file_closed);
}

// The written size becomes the total, which also settles a total that was unknown. It is set
// before RecordProgress so that the check for too many bytes compares equal numbers. The slices
// are dropped because the file is now one whole, and the speed goes to 0.
void DownloadItemImpl::OnAllDataWritten(int64_t total_bytes) {
  all_data_saved_ = true;
  SetTotalSize(total_bytes);
  RecordProgress(total_bytes, 0);
  received_slices_.clear();
  NotifyObservers();
}

// The callback argument is ignored; the answer depends only on the state and on all_data_saved_.
bool DownloadItemImpl::IsReadyToComplete(std::function<void()> /*done*/) const {
  return state_ == ItemInternalState::IN_PROGRESS && all_data_saved_;
}

void DownloadItemImpl::MaybeCompleteDownload() {
  if (IsReadyToComplete({})) OnDownloadCompleting();
}

// First step of completion: an optional digest on the file runner, then OnFinalHashComputed, the
// final rename on the file runner, and OnDownloadRenamedToFinalName. The state stays IN_PROGRESS
// throughout, so each step checks it again and stops if the item was cancelled or interrupted in
// between.
void DownloadItemImpl::OnDownloadCompleting() {
  if (state_ != ItemInternalState::IN_PROGRESS || download_file_ == nullptr) return;
  const bool check_hash = params_ != nullptr && params_->need_file_sha256 != 0;
  DownloadFile* file = download_file_.get();
  std::shared_ptr<std::atomic<bool>> attached = file_attached_;
  std::weak_ptr<DownloadItemWeakHolder> holder = weak_holder_;
  if (check_hash) {
    // The digest is compared on the main runner before the file may take its final name.
    (void)PostXferTask(vorltask::kXferDownloadTaskRunner, ::wNet::MakeTaskLocation(__FILE__, __LINE__, "OnDownloadCompleting"), io_task_key_,
                     [file, attached, holder] {
                         if (!attached->load(std::memory_order_acquire)) return;
                         file->CalFileSha256([holder](Vek::CStringT<wchar_t> hash) {
                           std::shared_ptr<DownloadItemWeakHolder> strong = holder.lock();
                           if (strong != nullptr && strong->item != nullptr) strong->item->OnFinalHashComputed(hash);
                         });
                       });
    return;
  }
  // Without a requested check the digest step is skipped. The empty hash is harmless because
  // OnFinalHashComputed reads it only when the check is on.
  OnFinalHashComputed(Vek::CStringT<wchar_t>());
}

void DownloadItemImpl::OnFinalHashComputed(const Vek::CStringT<wchar_t>& hash) {
  if (state_ != ItemInternalState::IN_PROGRESS || download_file_ == nullptr) return;
  const bool check_hash = params_ != nullptr && params_->need_file_sha256 != 0;
  if (check_hash) {
    file_sha256_ = hash;
    // The server's digest ("Vorl-File-SHA256") reaches the item with the response record, which
    // is set before the data can complete.
    std::string announced;
    if (response_record_ != nullptr && response_record_->sha256_info != nullptr) {
      announced = Utf8(response_record_->sha256_info->expected_sha256);
    }
    const std::string expected(Trimmed(announced));
    // A missing digest on either side counts as a mismatch, so a requested check cannot pass for
    // lack of data. Case and surrounding blanks do not matter: " ABCD " matches "abcd".
    if (hash.IsEmpty() || expected.empty() || !EqualsIgnoringCase(Utf8(hash), expected)) {
      WLOG(1, "Dk4hS9mQx2V", << "file digest check failed, guid=" << Utf8(guid_)
                             << " announced=" << (expected.empty() ? 0 : 1) << " computed=" << (hash.IsEmpty() ? 0 : 1));
      // The mismatch takes the path of a failed final rename, so the file never gets its final
      // name and the received bytes are discarded.
      OnDownloadRenamedToFinalName(DOWNLOAD_INTERRUPT_REASON_FILE_HASH_MISMATCH, Vek::FilePath());
      return;
    }
  }
  const bool use_mime = params_ != nullptr && params_->save_info() != nullptr && params_->save_info()->use_mime_extension;
  Vek::FilePath final_path = use_mime ? target_path_with_mime_ext_ : target_path_;
  // The path with the MIME extension is filled only by target determination; while it is empty the
  // plain target is used.
  if (final_path.empty()) final_path = target_path_;
  // The delegate and the URL chain belong to the main runner, so both texts are read here and
  // copied into the task.
  const std::string annotation = delegate_ != nullptr ? delegate_->GetAnnotationText() : std::string();
  const std::string source_url = (delegate_ != nullptr && delegate_->ShouldHideSourceUrl()) ? std::string() : GetURL();
  DownloadFile* file = download_file_.get();
  std::shared_ptr<std::atomic<bool>> attached = file_attached_;
  std::weak_ptr<DownloadItemWeakHolder> holder = weak_holder_;
  (void)PostXferTask(vorltask::kXferDownloadTaskRunner, ::wNet::MakeTaskLocation(__FILE__, __LINE__, "OnDownloadCompleting"), io_task_key_,
                     [file, attached, holder, final_path, annotation, source_url] {
        if (!attached->load(std::memory_order_acquire)) return;
        file->RenameAndAnnotate(final_path, annotation, source_url,
                                [holder](DownloadInterruptReason reason, const Vek::FilePath& path) {
                                  std::shared_ptr<DownloadItemWeakHolder> strong = holder.lock();
                                  if (strong != nullptr && strong->item != nullptr) {
                                    strong->item->OnDownloadRenamedToFinalName(reason, path);
                                  }
                                });
      });
}

void DownloadItemImpl::OnDownloadRenamedToFinalName(DownloadInterruptReason reason, const Vek::FilePath& full_path) {
  AddEventLogEntry(kEventFinalRename, std::move(Vek::WValue::Dict().Set("reason", DownloadInterruptReasonToString(reason))));
  // The event above is logged for any outcome, but an item that left IN_PROGRESS during the
  // rename, for example through a cancel, keeps its new state.
  if (state_ != ItemInternalState::IN_PROGRESS) return;
  if (reason != DOWNLOAD_INTERRUPT_REASON_NONE) {
    error_code_ = kErrorFinalRename;
    // A failed final step discards the bytes, so a later resume starts again from byte 0 instead
    // of continuing a file that was already complete.
    InterruptDiscardingBytes(reason);
    NotifyObservers();
    return;
  }
  if (full_path.value() != current_path_.value()) current_path_ = full_path;
  // Detaching leaves the finished file on disk. It comes before the state change, so the release
  // event still shows IN_PROGRESS.
  ReleaseDownloadFile(false);
  ChangeState(ItemInternalState::COMPLETING);
  MarkCompleted();
}

// The end time, the state and the diagnostics are all set before observers are told, so that an
// observer reading them in its callback sees the finished download. The diagnostics lock is
// released before the notification, so observer code does not run under it.
void DownloadItemImpl::MarkCompleted() {
  end_time_ = Vek::Time::Now();
  ChangeState(ItemInternalState::COMPLETE);
  AddEventLogEntry(kEventDownloadCompleted);
  if (diagnostics_ != nullptr) {
    Vek::CAutoLock guard(wNet::DiagnosticsLock());
    diagnostics_->download_complete = 1;
  }
  NotifyObservers();
}

// Takes the file away from the item at once and leaves the cancel or detach to the file runner,
// where queued work on that file also runs. `done` runs after that, or immediately when there is
// no file.
void DownloadItemImpl::DisposeFile(FileDisposal disposal, std::function<void()> done) {
  // The pointer becomes shared because the closure has to be copyable to be stored in a task. From
  // here download_file_ is null, so later steps of the item see no file.
  std::shared_ptr<DownloadFile> file(download_file_.release());
  if (file == nullptr) {
    if (done) done();
    return;
  }
  std::shared_ptr<DestinationRelay> relay = relay_;
  auto dispose = [file, relay, disposal]() mutable {
    if (disposal == FileDisposal::kCancel) {
      file->Cancel();
    } else {
      file->Detach();
    }
    file.reset();  // destroyed on the file runner, before the relay it reports through
    relay.reset();
  };
  // The task carries no key: no cancel may drop it, or the file would be destroyed off its runner.
  vorltask::TaskAttr attr;
  attr.name = ::wNet::MakeTaskLocation(__FILE__, __LINE__,
                                       disposal == FileDisposal::kCancel ? "DownloadFileCancel" : "DownloadFileDetach");
  std::shared_ptr<vorltask::ITask> task = vorltask::CreateVorlTask(std::move(attr), dispose);
  if (task != nullptr && done) (void)task->AttachCompletion(done);
  if (!PostXferTask(vorltask::kXferDownloadTaskRunner, task)) {
    // No file runner (no task manager): nothing else runs the file, so it goes here.
    dispose();
    if (done) done();
  }
}

// With destroy_file false the file is detached and the item keeps its path and slices, so it can
// continue or be complete. With true the file is cancelled, and path and slices are cleared
// because they describe data that is given up.
void DownloadItemImpl::ReleaseDownloadFile(bool destroy_file) {
  AddEventLogEntry(kEventFileReleased,
                   std::move(Vek::WValue::Dict()
                                 .Set("reason", DownloadInterruptReasonToString(last_reason_))
                                 .Set("internal_state", GetStateName())
                                 .Set("destroy_file", destroy_file)
                                 .Set("file_opened", download_file_ != nullptr && download_file_->IsOpen())));
  // The flag makes a second release do nothing beyond its log entry. It is cleared before the
  // disposal is queued so that tasks already waiting on the file runner skip the file.
  if (!file_attached_->load(std::memory_order_acquire)) return;
  file_attached_->store(false, std::memory_order_release);
  if (!destroy_file) {
    if (download_file_ != nullptr) DisposeFile(FileDisposal::kDetach);
    return;
  }
  if (download_file_ == nullptr) {
    DeleteDownloadFile();
  } else {
    DisposeFile(FileDisposal::kCancel);
  }
  current_path_ = Vek::FilePath();
  received_slices_.clear();
}

void DownloadItemImpl::DeleteDownloadFile() {
  if (current_path_.empty()) return;
  // The path is copied and the member cleared before posting, so a second call finds nothing to
  // delete. The task owns its copy and does not need the item.
  const Vek::FilePath path = current_path_;
  current_path_ = Vek::FilePath();
  (void)PostXferTask(vorltask::kXferDownloadTaskRunner, ::wNet::MakeTaskLocation(__FILE__, __LINE__, "DeleteDownloadedFile"), io_task_key_,
                     [path] {
                       // A path that turns out to be a folder is left alone; only a file is
                       // deleted.
                       if (!Vek::DirectoryExists(path)) (void)Vek::DeleteFile(path);
                     });
}

void DownloadItemImpl::TakeValidatorsOnResume(const DownloadCreateInfo& create_info) {
  // If either validator differs, the server's resource has changed and the old bytes cannot be
  // joined with new ones, so progress restarts at 0. The comparison must come before the
  // assignments below, which would otherwise make the values equal.
  if (create_info.etag != etag_ || create_info.last_modified != last_modified_) {
    received_bytes_ = 0;
    received_slices_.clear();
  }
  etag_ = create_info.etag;
  last_modified_ = create_info.last_modified;
  mime_type_ = create_info.mime_type;
}

// Merges the record of one request into the item's own. Passing the item's own record changes
// nothing. One global lock guards both records during the copy.
void DownloadItemImpl::UpdateDiagnostics(std::shared_ptr<wNet::FileTransferDiagnosticInfo> record) {
  if (record == nullptr || diagnostics_ == nullptr || record == diagnostics_) return;
  Vek::CAutoLock guard(wNet::DiagnosticsLock());
  // A request that recorded no curl error does not erase the code of an earlier one, and likewise
  // an empty URL keeps the old one. The four counters and codes further down are always replaced.
  if (record->curl_code_recorded != 0 && record->curl_code != 0) {
    diagnostics_->curl_code_recorded = 1;
    diagnostics_->curl_code = record->curl_code;
  }
  if (!record->masked_url.IsEmpty()) diagnostics_->masked_url = record->masked_url;
  diagnostics_->downloaded_bytes = record->downloaded_bytes;
  diagnostics_->transfer_amount = record->transfer_amount;
  diagnostics_->return_code = record->return_code;
  diagnostics_->response_code = record->response_code;
}

// Sends nothing for stalled, cancelled or paused downloads, nor for jobs that can split their
// requests. A resumed download reports in the resume block and, when its category is 1 or 3, in
// the category block as well.
void DownloadItemImpl::ReportTelemetry() {
  if (diagnostics_ == nullptr || params_ == nullptr) return;
  if (error_code_ == kErrorStalled || error_code_ == 100003000) return;
  if (job_ != nullptr && job_->CanSplitRequests()) return;
  if (state_ == ItemInternalState::CANCELLED || paused_) return;
  wNet::WebRequestTelemetryReporter& reporter = wNet::WebRequestTelemetryReporter::GetInstance();
  reporter.ReportTransferStats(diagnostics_);
  if (state_ == ItemInternalState::COMPLETE) reporter.ReportMidSizeTransfer(diagnostics_);
  const int32_t category = Vek::GetProcessType() == 2 ? 4 : 3;
  int64_t status = 0;
  bool curl_present = false;
  int64_t curl_value = 0;
  {
    Vek::CAutoLock guard(wNet::DiagnosticsLock());
    status = diagnostics_->response_code;
    curl_present = diagnostics_->curl_code_recorded != 0;
    curl_value = diagnostics_->curl_code;
  }
  // Counts the transfer as good when the server gave a definite answer above 400 other than 416:
  // 404 and 500 pass, while 400, 416 and 0 (no response) do not.
  const auto good_above_400 = [status] { return status > 400 && status != 416; };
  if (resumed_with_offset_) {
    // A resume from an offset should be answered with 206. A full 200 answer counts only after the
    // range was refused as not satisfiable, when starting over is expected. A 206 that then failed
    // at the final rename is not good.
    bool good = (status == 206 && error_code_ != kErrorFinalRename) ||
                (status == 200 && last_reason_ == DOWNLOAD_INTERRUPT_REASON_RANGE_NOT_SATISFIABLE) || good_above_400();
    (void)wNet::SendApmEvent(kApmResumeFirst, kApmResumeSecond, good ? 1 : 0, category);
    // The APM event goes out for both outcomes, while the detailed event with the resume context
    // is sent only for a failure.
    if (!good) {
      std::string text = "slices_hit=" + std::to_string(slices_hit_ ? 1 : 0) +
                         " history_item=" + std::to_string(restored_from_history_ ? 1 : 0) +
                         " initial_offset=" + std::to_string(initial_offset_) +
                         " auto_retry_times=" + std::to_string(auto_retry_times_);
      if (curl_present) text += " curl_error=" + std::to_string(curl_value);
      wNet::SendRequestTelemetryEvent(GetURL(), error_code_, status, last_reason_, kTelemetryKindDownload,
                                      kSubkindResume, text, 0);
    }
  }
  // Here 200 and 206 count equally, because the test covers the whole download and not the resume.
  // The same resumed item can thus be good here and bad above, for example with a plain 200.
  const bool good = ((status == 206 || status == 200) && error_code_ != kErrorFinalRename) || good_above_400();
  if (params_->request_category == 3) {
    (void)wNet::SendApmEvent(kApmCategory3First, kApmCategory3Second, good ? 1 : 0, category);
    if (!good) {
      wNet::SendRequestTelemetryEvent(GetURL(), error_code_, status, last_reason_, kTelemetryKindDownload,
                                      kSubkindCategory3, std::string(), 0);
    }
  } else if (params_->request_category == 1) {
    (void)wNet::SendApmEvent(kApmCategory1First, kApmCategory1Second, good ? 1 : 0, category);
    if (!good) {
      wNet::SendRequestTelemetryEvent(GetURL(), error_code_, status, last_reason_, kTelemetryKindDownload,
                                      kSubkindCategory1, std::string(), 0);
    }
  }
}

}  // namespace wXfer
