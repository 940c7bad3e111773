/*
 * Uploads a local file over libcurl, either as one form POST or as a multi-part upload: an init
 * request, parts on one or more connections, then a complete request. prepare() measures the file,
 * looks for a saved record and may hand the file out for hashing; start_handle() sends the first
 * request, and on_success() and on_error() choose what follows. The steps share phase_ and
 * record_, whose part flags say which parts are running or stored, and the read, seek and progress
 * callbacks work from the same two. While record_ is null the callbacks treat the body as the
 * single POST. The record is also written to a resume file, from which a later session can
 * continue.
 */
#include "wNet/commuter/commuter_upload_session.h"

#include <algorithm>
#include <limits>

#include "ambit/log.h"
#include "vekbiz/feature_toggle.h"
#include "veklib/utf8.h"
#include "wNet/commuter/commuter_context.h"
#include "wNet/commuter/commuter_dependence.h"
#include "wNet/commuter/commuter_handle.h"
#include "wNet/commuter/commuter_hash.h"
#include "wNet/commuter/commuter_response_head.h"
#include "wNet/commuter/commuter_saver.h"
#include "wNet/commuter/commuter_support.h"
#include "wNet/filexfer/upload/upload_protocol.h"

namespace commuter {

namespace {

constexpr const char* kDynamicSpeedToggle = "ENABLE_DYNAMIC_ADJUST_UPLOAD_SPEED";
constexpr const char* kDynamicSpeedGroup = "web";
constexpr const char* kToggleOn = "true";
constexpr int kStatusAlreadyStored = 201;      // the init answer: the server has the file already
constexpr int kStatusValidateAnswer = 451;     // with the validate flag, the answer the caller reads
constexpr int kStatusBadRequest = 400;
constexpr int kStatusNotFound = 404;
constexpr int kStatusUnauthorised = 401;
constexpr int kStatusForbidden = 403;
constexpr int kStatusProxyAuth = 407;
constexpr int kStatusServerError = 500;
constexpr size_t kMaxParts = std::numeric_limits<uint16_t>::max();

bool Is2xx(int status) { return status >= 200 && status <= 299; }

// Server ids and caller texts pass through here before they go into a query, so that a character
// such as & in a value can't split the URL.
std::string Encoded(const std::string& value) { return wXfer::PercentEncodeQueryValue(value); }

// The bytes a text takes in an upload record: with its NUL, padded to 16.
size_t PaddedText(size_t length) { return (length + 16) / 16 * 16; }

}  // namespace

// Turns the JSON answer of the init request into a record with its table of parts. Both kinds of
// failure return kCommuterAnswerLacks; *refused tells them apart. When it is false, on_success()
// tries a single POST instead, and when it is true the session ends. *out is written only on
// success.
int commuter_read_init_answer(std::string_view body, int channel_type, int64_t size, size_t digest_length,
                              commuter_upload_record* out, bool* refused) {
  *refused = false;
  // Answers of these channels may come without metadata; for other channels it is required,
  // because send_part() and send_complete() won't run without it.
  const bool third = channel_type == commuter_upldsession::kChannelThird ||
                     channel_type == commuter_upldsession::kChannelThirdHashed;
  // On this channel the server chooses the part size; elsewhere kPartBytes applies and a part_size
  // in the answer is ignored.
  const bool server_parts = channel_type == commuter_upldsession::kChannelThirdHashed;
  // Checked before parsing, so an oversized body never reaches the JSON parser.
  if (body.size() > wXfer::kMaxControlReplyBytes) {
    *refused = true;
    return kCommuterAnswerLacks;
  }
  Json::Value answer;
  if (size <= 0 || !wXfer::ParseJsonObject(body, answer)) return kCommuterAnswerLacks;
  const Json::Value& id = answer["uploadid"];
  const Json::Value& metadata = answer["metadata"];
  const Json::Value& path = answer["path"];
  const Json::Value& part_size = answer["part_size"];
  if (!id.isString() || id.asString().empty() || (!third && (!metadata.isString() || metadata.asString().empty()))) {
    return kCommuterAnswerLacks;
  }
  // A missing, fractional or zero part_size counts as lacking. An integer too large for int64
  // passes this test, and is refused below together with negative values.
  if (server_parts && (!part_size.isIntegral() || (part_size.isInt64() && part_size.asInt64() == 0))) {
    return kCommuterAnswerLacks;
  }
  commuter_upload_record record;
  record.upload_id = id.asString();
  if (metadata.isString()) record.metadata = metadata.asString();
  if (path.isString()) record.path = path.asString();
  // Texts of the server travel in URLs, headers and the resume file: bounded, no line breaks.
  if (!wXfer::IsAcceptableUploadId(record.upload_id) || !wXfer::IsAcceptableServerPath(record.path)) {
    *refused = true;
    return kCommuterAnswerLacks;
  }
  int64_t piece = commuter_upldsession::kPartBytes;
  if (server_parts) {
    if (!part_size.isInt64() || part_size.asInt64() < 0) {
      *refused = true;
      return kCommuterAnswerLacks;
    }
    piece = part_size.asInt64();
  }
  // Rounds up without adding to size first, which could overflow: size 10 with piece 4 gives 2 + 1
  // = 3 parts, size 8 gives exactly 2.
  const int64_t count = size / piece + (size % piece != 0 ? 1 : 0);
  // A record holds at most 65535 parts of at most 4 GiB - 1 each, with its texts, in 128 KiB.
  const size_t texts = digest_length + 1 + PaddedText(record.metadata.size()) + PaddedText(record.upload_id.size()) +
                       PaddedText(record.path.size());
  // Number of part entries that fit after the header and the texts. The comparison comes first
  // because the subtraction is unsigned and would wrap to a huge number when the texts alone fill
  // the record. Padding counts the NUL: 15 bytes of text take 16, 16 bytes take 32.
  const size_t room =
      kUploadMaxTotal > kUploadHeaderBytes + texts ? (kUploadMaxTotal - kUploadHeaderBytes - texts) / kRecordBytes : 0;
  if (count <= 0 || static_cast<uint64_t>(count) > std::min(kMaxParts, room) ||
      std::min(piece, size) > int64_t{std::numeric_limits<uint32_t>::max()}) {
    *refused = true;
    return kCommuterAnswerLacks;
  }
  int64_t parts = count;
  // A short tail is merged into the part before it: with piece 100 and size 305 the fourth part
  // would hold 5 bytes, and if that is below kShortLastPart the third grows to 105. Server-sized
  // parts are left alone, since their SHA-1 digests are computed with the length of part 0 as the
  // cut and must match the parts in number.
  if (!server_parts && parts > 2 && size - (parts - 1) * piece < commuter_upldsession::kShortLastPart) --parts;
  record.parts.resize(static_cast<size_t>(parts));
  for (int64_t i = 0; i < parts; ++i) {
    commuter_upload_part& part = record.parts[static_cast<size_t>(i)];
    part.offset = static_cast<uint64_t>(i * piece);
    // The last part takes all that remains, so the parts cover the file without gap or overlap,
    // whether the tail is shorter than a piece or was merged.
    part.length = static_cast<uint32_t>(i + 1 < parts ? piece : size - i * piece);
  }
  *out = std::move(record);
  return 0;
}

// Adaptive speed needs three things at once: the toggle is found, its text is exactly "true", and
// the session attributes ask for it. The parse result is ignored here; open_resume() parses the
// URL again and checks it before a multi-part upload.
commuter_upldsession::commuter_upldsession(unsigned serial, commuter_sink_t* sink, const commuter_session_attr_t& attr,
                                           void* request)
    : commuter_curlsession(serial, sink, attr, request), upload_(attr.upload) {
  class_code_ = kClassUpload;
  (void)commuter_parse_url(url_, &scheme_, &host_);
  std::string toggle;
  upload_speed_.enabled = Vek::QueryFeatureToggle(kDynamicSpeedToggle, kDynamicSpeedGroup, toggle) &&
                          toggle == kToggleOn && attr.dynamic_speed != 0;
}

commuter_upldsession::~commuter_upldsession() = default;

bool commuter_upldsession::third() const {
  return upload_.channel_type == kChannelThird || upload_.channel_type == kChannelThirdHashed;
}

// Scheme and host only. Init, part and complete requests add their own fixed paths to it, while
// the single POST goes to the full url_. A scheme other than https becomes http, so open_resume()
// rejects unknown schemes beforehand.
std::string commuter_upldsession::origin() const {
  return std::string(scheme_ == kCommuterSchemeHttps ? "https" : "http") + "://" + host_;
}

// The line must hold the whole header. A name with nothing after the colon, such as
// "Content-Type:", makes libcurl leave out the header it would otherwise add by itself.
void commuter_upldsession::set_request_header(const std::string& line) {
  if (header_list_ == nullptr) return;
  *header_list_ = commuter_slist_replace(*header_list_, line.c_str());
}

// Index of the first part neither stored nor running. When none is left it returns parts.size(),
// an index past the end that callers must test or hand to send_part(), which rejects it. It marks
// nothing: the caller sets kPartActive once the send was accepted.
size_t commuter_upldsession::first_free_part() const {
  if (record_ == nullptr) return 0;
  const auto& parts = record_->parts;
  for (size_t i = 0; i < parts.size(); ++i) {
    if ((parts[i].flags & (kPartDone | kPartActive)) == 0) return i;
  }
  return parts.size();
}

// Writes the record to the resume file, at once or through the saver's queue. It returns 0 also
// when there is nothing to save or no form could be built, so 0 does not prove that a file exists.
int commuter_upldsession::save_record(bool now) {
  if (record_ == nullptr || resume_path_.empty()) return 0;
  commuter_resume_saver& saver = commuter_resume_saver::instance();
  std::string form;
  if (commuter_upload_file_form(*record_, key_.view(), &form) != 0) {
    // No key, or a record no resume file could hold: nothing is kept, and no stale file stays.
    (void)saver.settle(resume_path_, false);
    (void)commuter_delete_file(Vek::FilePath(resume_path_));
    return 0;
  }
  // A part's saves go to the saver's thread (a sync there holds no transfer); a lost one only
  // sends that part again. The saves that end or begin a stretch of work are made at once.
  int code = 0;
  if (now) {
    (void)saver.settle(resume_path_, false);
    code = commuter_save_resume_now(resume_path_, form, -1);
  } else {
    code = saver.queue(resume_path_, std::move(form), -1);
  }
  if (code != 0) WLOG(2, "cMtUpl0Save", << "upload session " << serial_ << ": resume state not saved (" << code << ")");
  return code;
}

// Forgets the multi-part upload in memory and on disk. From here on on_read() and on_seek() follow
// single_read_ instead of the part table, so a caller that goes on must send an init or a single
// POST next.
void commuter_upldsession::drop_record() {
  record_.reset();
  if (resume_path_.empty()) return;
  (void)commuter_resume_saver::instance().settle(resume_path_, false);
  (void)commuter_delete_file(Vek::FilePath(resume_path_));
}

// ---- Admission ----

commuter_prepared commuter_upldsession::prepare() {
  // Also a session admitted again after a pause comes here: the pause closed its files.
  int64_t modified = 0;
  const int64_t size = commuter_file_info(Vek::FilePath(local_path_), &modified);
  if (size <= 0 || size >= kUploadTooLarge) return {nullptr, kCommuterUploadFileUnusable};
  // Size and modification time stand for the content. If either changed since the last admission,
  // the digest and the single POST's position belong to other bytes and would be sent with the
  // wrong file.
  if (size != size_ || modified != modified_us_) {
    digest_.clear();  // a digest of another content
    single_read_ = 0;
  }
  size_ = size;
  modified_us_ = modified;
  source_ = std::make_unique<commuter_file_t>();
  if (!source_->open(Vek::FilePath(local_path_), 0)) {
    source_.reset();
    return {nullptr, kCommuterUploadFileUnusable};
  }
  const opened open = open_resume();
  if (open.code != 0) return {nullptr, open.code};
  open_result_ = open.result;
  // The record's digest was made for the same size and modification time, which were passed to the
  // load, so a resumed upload needs no second hash.
  if (open_result_ == kOpenResumed) digest_ = record_->digest;
  // Hashing is left out for a single or resumed upload, for a digest kept from an earlier
  // admission, and when more than kSingleSentNoHash bytes had already been read for a single POST.
  if (open_result_ != kOpenFresh || !digest_.empty() || single_read_ > kSingleSentNoHash) return {};
  if (!source_->seek(0)) return {nullptr, kCommuterUploadFileUnusable};
  // The file moves into the hashing job, so source_ is null until apply_dependence() takes it
  // back. start_handle() refuses to run in between.
  auto* dependence = new commuter_curlsession_sha256_dependence(session_id_, std::move(source_), size_);
  return {dependence, 0};
}

// Decides how the upload begins: kOpenSingle for one POST, kOpenFresh for a new init, kOpenResumed
// when a usable record was loaded into record_. A nonzero code ends the admission whatever the
// result says.
commuter_upldsession::opened commuter_upldsession::open_resume() {
  record_.reset();
  // conflict_with() sets the same-file flag when another session uploads this file under the same
  // keys. Going single then keeps both from working on one resume file. Files below kMultipartFrom
  // aren't worth splitting and take_init_answer() would reject them as well.
  if (local_path_.empty() || (flags_ & kSessionSameFileUpload) != 0 || upload_.user_jid.empty() ||
      size_ < kMultipartFrom) {
    return {kOpenSingle, 0};
  }
  resume_path_ = commuter_upload_resume_path(commuter_context::instance().base_folder(), local_path_, upload_);
  if (resume_path_.empty() || source_ == nullptr || !source_->is_open()) return {kOpenFresh, kCommuterUploadFileUnusable};
  // The multi-part URLs are built from scheme_ and host_ alone, so an unusable URL has to stop the
  // session here, before origin() would turn it into something that looks valid.
  if (!commuter_parse_url(url_, &scheme_, &host_) || scheme_ == kCommuterSchemeOther || host_.empty()) {
    return {kOpenFresh, kCommuterInvalid};
  }
  if (third()) return {kOpenFresh, 0};  // these uploads never resume
  auto record = std::make_unique<commuter_upload_record>();
  const commuter_resume_load load =
      commuter_load_upload_resume(resume_path_, key_.view(), commuter_now_us(), size_, modified_us_, record.get());
  if (load == kResumeFresh) return {kOpenFresh, 0};
  record_ = std::move(record);
  return {kOpenResumed, 0};
}

// Second hashing round, for kChannelThirdHashed: after the init answer has fixed the part size,
// the file is hashed whole and per part. Part 0 supplies the cut length, so it must not be zero.
// As in prepare(), the job owns the file until apply_dependence().
commuter_prepared commuter_upldsession::prepare_after_response() {
  if (dependence_state_ != kDependenceWaitingParts || record_ == nullptr || record_->parts.empty() ||
      record_->parts[0].length == 0 || size_ <= 0 || source_ == nullptr || !source_->is_open() || !source_->seek(0)) {
    return {nullptr, kCommuterBadState};
  }
  auto* dependence =
      new commuter_curlsession_sha1_dependence(session_id_, std::move(source_), size_, record_->parts[0].length);
  return {dependence, 0};
}

// Takes the results of a finished hashing job and the open file back. Before the start this only
// fills digest_. After the init answer it also sends the first part, and there success is reported
// as kCommuterDependencePending, not 0.
int commuter_upldsession::apply_dependence(commuter_curlsession_dependence* dependence) {
  if (dependence_state_ == kDependenceBeforeStart) {
    auto* sha256 = dynamic_cast<commuter_curlsession_sha256_dependence*>(dependence);
    if (sha256 == nullptr) return kCommuterBadState;
    digest_ = sha256->digest();
    source_ = sha256->take_file();
    dependence_state_ = kDependenceDone;
    return 0;
  }
  if (dependence_state_ == kDependenceAfterResponse) {
    auto* sha1 = dynamic_cast<commuter_curlsession_sha1_dependence*>(dependence);
    if (record_ == nullptr || sha1 == nullptr) return kCommuterBadState;
    whole_sha1_ = sha1->whole_digest();
    part_sha1_ = sha1->part_digests();
    source_ = sha1->take_file();
    dependence_state_ = kDependenceDone;
    // send_part() picks a part's digest by index, so the two lists must have the same length. Part
    // 0 must be untouched too, because the request below sends it from its beginning.
    if (part_sha1_.size() != record_->parts.size() ||
        (record_->parts[0].flags & (kPartDone | kPartActive)) != 0 || handle(0) == nullptr) {
      return kCommuterBadState;
    }
    const int code = send_part(handle(0), 0);
    if (code != 0) return code;
    // Marked only after the request was set up; a part marked active without a transfer would be
    // passed over by first_free_part().
    record_->parts[0].flags |= kPartActive;
    return kCommuterDependencePending;
  }
  return 0;
}

// Sends the first request of the session as open_resume() decided. Any hashing job must have given
// the file back by now, since every branch depends on an open source_.
commuter_started commuter_upldsession::start_handle(commuter_curlhandle* handle, int speed) {
  if (source_ == nullptr || !source_->is_open()) return {nullptr, kCommuterBadState};
  phase_ = kPhaseSingle;
  last_activity_ = commuter_now_seconds();
  (void)commuter_curlsession::start_handle(handle, speed);
  int code = 0;
  switch (open_result_) {
    case kOpenFresh:
      code = send_init(handle);
      break;
    case kOpenResumed:
      code = continue_parts(handle);
      break;
    default:
      // The form upload reads from single_read_, and a value left from an earlier attempt would
      // skip the start of the file.
      single_read_ = 0;
      if (!url_.empty()) handle->set_url(url_);
      code = handle->set_form_upload(size_, digest_, upload_, header_list_);
      break;
  }
  if (code != 0) return {nullptr, code};
  return {handle, 0};
}

// ---- Requests ----

int commuter_upldsession::send_init(commuter_curlhandle* handle) {
  if (local_path_.empty() || handle == nullptr) return kCommuterBadState;
  // on_body() appends to this buffer, so the remains of an earlier answer would corrupt the JSON
  // and count towards its limit.
  init_body_.clear();
  init_body_overflow_ = false;
  const std::string url = third() ? origin() + "/third" + wXfer::kInitPath + "?business=" + Encoded(upload_.business)
                                  : origin() + wXfer::kInitPath;
  set_request_header(wXfer::kJsonContentTypeLine);
  const int code = handle->set_init_request(url, size_, digest_, upload_, request_headers());
  // Assigned, not added: after a lost upload on_error() comes here with part or complete bits
  // still set, and on_success() recognises an init only when phase_ equals kPhaseInit.
  if (code == 0) phase_ = kPhaseInit;
  return code;
}

// Sets up the request for one part on the given connection. Setting kPartActive is left to the
// caller, after a 0 return.
int commuter_upldsession::send_part(commuter_curlhandle* handle, size_t index) {
  if (handle == nullptr || record_ == nullptr || index >= record_->parts.size() || record_->upload_id.empty() ||
      (!third() && record_->metadata.empty()) ||
      (upload_.channel_type == kChannelThirdHashed && index >= part_sha1_.size())) {
    return kCommuterBadState;
  }
  // Parts are numbered from 1 on the wire and from 0 in the table: index 0 is sent as part 1.
  // send_complete() uses the same shift for its ETag keys.
  const int number = static_cast<int>(index) + 1;
  std::string url;
  if (third()) {
    url = origin() + "/third" + wXfer::kPartsPath + "?" + wXfer::kQueryPartNumber + "=" + std::to_string(number) + "&" +
          wXfer::kQueryUploadId + "=" + Encoded(record_->upload_id) + "&business=" + Encoded(upload_.business);
    if (upload_.validate != 0 && number == 1) url += wXfer::kValidateSuffix;
  } else {
    url = wXfer::MakePartUrl(origin(), record_->upload_id, number, !record_->path.empty(), upload_.validate != 0);
  }
  if (url.empty()) return kCommuterBadState;
  // Applies only to a record that has ended more than once and last ended in a stall. finished()
  // stores both values, so they outlive the session that stalled.
  if (record_->end_count > 1 && record_->last_result == kCommuterStalled) handle->set_speed(speed_override_);
  if (upload_.channel_type == kChannelThirdHashed) {
    set_request_header(std::string(wXfer::kHeaderFileSha1) + ": " + part_sha1_[index]);
  }
  commuter_upload_part& part = record_->parts[index];
  const int code = handle->set_part_request(url, size_, static_cast<int>(index), part.length,
                                            static_cast<int64_t>(part.offset), record_->path, record_->metadata,
                                            upload_, request_headers());
  if (code != 0) return code;
  // on_read() adds sent to the part's offset, so a part that was cut off earlier must start at 0
  // again or its first bytes would be missing.
  part.sent = 0;
  phase_ |= kPhasePartsRunning;
  return 0;
}

// Continues a loaded record with a single part. kPhasePartsStarted makes on_success() wait for
// that answer before more connections open, and lets on_error() start over if the server no longer
// knows the upload.
int commuter_upldsession::continue_parts(commuter_curlhandle* handle) {
  speed_override_ = kResumedFirstPartSpeed;
  if (record_ == nullptr) return kCommuterBadState;
  // Tests kPartDone alone, unlike first_free_part(), so an active mark loaded with the record
  // can't hide a part that still has to be sent. If all parts are done, only the complete request
  // remains.
  size_t index = 0;
  while (index < record_->parts.size() && (record_->parts[index].flags & kPartDone) != 0) ++index;
  if (index == record_->parts.size()) return send_complete(handle);
  const int code = send_part(handle, index);
  if (code != 0) return code;
  record_->parts[index].flags |= kPartActive;
  phase_ |= kPhasePartsStarted;
  return 0;
}

// Asks the server to join the parts. The third channels send a part count and a SHA-1 header; the
// others send the metadata and a JSON object of ETags.
int commuter_upldsession::send_complete(commuter_curlhandle* handle) {
  if (handle == nullptr || record_ == nullptr || record_->parts.empty() || record_->upload_id.empty() ||
      (!third() && record_->metadata.empty())) {
    return kCommuterBadState;
  }
  int code = 0;
  if (third()) {
    const std::string url = origin() + "/third" + wXfer::kCompletePath + "?" + wXfer::kQueryUploadId + "=" +
                            Encoded(record_->upload_id) + "&partCount=" + std::to_string(record_->parts.size()) +
                            "&business=" + Encoded(upload_.business);
    set_request_header(std::string(wXfer::kHeaderFileSha1) + ": " + whole_sha1_);
    code = handle->set_third_complete_request(url, request_headers());
  } else {
    std::string url = origin() + wXfer::kCompletePath + "?" + wXfer::kQueryUploadId + "=" + Encoded(record_->upload_id);
    if (!upload_.ops.empty()) url += std::string("&") + wXfer::kQueryOps + "=" + Encoded(upload_.ops);
    set_request_header(std::string(wXfer::kHeaderFileSize) + ":");
    set_request_header(wXfer::kJsonContentTypeLine);
    Json::Value etags(Json::objectValue);
    // Keys are the wire numbers, so three parts give "1", "2" and "3". One missing ETag stops the
    // request, because the list must name every part.
    for (size_t i = 0; i < record_->parts.size(); ++i) {
      if (record_->parts[i].etag.empty()) return kCommuterBadState;
      etags[std::to_string(i + 1)] = record_->parts[i].etag;
    }
    code = handle->set_complete_request(url, record_->metadata, etags, request_headers());
  }
  if (code == 0) phase_ |= kPhaseComplete;
  return code;
}

// Gives up on parts and sends the whole file in one POST. The third channels have no such form
// here, so for them this fails and the caller ends the session.
int commuter_upldsession::send_single(commuter_curlhandle* handle) {
  if (handle == nullptr || third() || local_path_.empty() || url_.empty()) return kCommuterBadState;
  set_request_header("Content-Type:");
  set_request_header(std::string(wXfer::kHeaderFileSize) + ":");
  // Must happen before the transfer begins: with a record present, on_read() would look for a part
  // index instead of reading the whole file.
  if (record_ != nullptr) drop_record();  // one POST replaces the multi-part upload
  handle->set_url(url_);
  phase_ = kPhaseSingle;
  init_body_.clear();
  single_read_ = 0;
  return handle->set_form_upload(size_, digest_, upload_, header_list_);
}

// Opens connections for free parts and returns how many were started. A count of 0 with code 0
// means there was nothing to start, which on_success() takes as the sign to send the complete
// request after a resumed part.
commuter_upldsession::connections commuter_upldsession::start_parts(commuter_curlhandle* handle, int wanted,
                                                                    int speed) {
  if (record_ == nullptr || handle == nullptr) return {0, kCommuterBadState};
  int allowed = std::min((flags_ & kSessionOneConnection) != 0 ? 1 : kEngineHandleMax, wanted);
  int free = 0;
  for (const commuter_upload_part& part : record_->parts) free += (part.flags & (kPartDone | kPartActive)) == 0 ? 1 : 0;
  // No more connections than free parts: with wanted 4 and 2 parts free, at most 2 are started.
  // kChannelThird sends its parts one after another.
  int count = std::min(allowed, free);
  if (upload_.channel_type == kChannelThird) count = std::min(count, 1);
  if (count <= 0) return {0, 0};
  int started = 0;
  for (int index = 0; index < count; ++index) {
    commuter_curlhandle* connection = this->handle(index);
    // The connection whose answer is being handled is still attached but idle, so it is exempt
    // from this test and gets a new part.
    if (connection != nullptr && connection != handle && connection->added()) continue;  // busy with a part
    if (connection == nullptr) {
      // The duplicate carries over the options set on the first easy handle; send_part() then sets
      // what differs for its own part.
      CURL* easy = curl_easy_duphandle(handle->easy());
      if (easy != nullptr) {
        connection = new commuter_curlhandle(easy);
        attach(connection, index, kHandleEngineEasy | kHandleDeleteOnDetach);
        (void)commuter_curlsession::start_handle(connection, speed);
      }
    }
    const size_t part = first_free_part();
    const int code = connection == nullptr ? kCommuterBadState : send_part(connection, part);
    if (code != 0) {
      // Failing on an extra connection only lowers the number, and the connections already running
      // take the remaining parts. Failing on the first one means the upload can't proceed, so the
      // record goes too.
      if (index > 0) {
        detach(index);
        return {started, 0};
      }
      drop_record();
      return {0, code};
    }
    record_->parts[part].flags |= kPartActive;
    ++started;
  }
  return {started, 0};
}

// Reads the init answer and begins the parts. The code steers on_success():
// kCommuterDependencePending asks for hashing, while a lacking answer, an unusable size or a
// failed write leads to a single POST.
commuter_upldsession::connections commuter_upldsession::take_init_answer(commuter_curlhandle* handle, int wanted,
                                                                         int speed) {
  if (handle == nullptr || handle->head() == nullptr || wanted == 0 || record_ != nullptr) {
    return {0, kCommuterBadState};
  }
  const int status = handle->head()->status();
  if (!Is2xx(status)) return {0, kCommuterFailed};
  if (size_ < kMultipartFrom) return {0, kCommuterUploadFileUnusable};
  // The server has the file already: count 0 and code 0 finish the session without sending any
  // part.
  if (status == kStatusAlreadyStored) return {0, 0};
  auto record = std::make_unique<commuter_upload_record>();
  bool refused = false;
  const int code =
      commuter_read_init_answer(init_body_, upload_.channel_type, size_, digest_.size(), record.get(), &refused);
  if (refused) {
    WLOG(2, "cMtUpl1Text", << "upload session " << serial_ << ": the init answer broke a bound and was refused");
    return {0, kCommuterAnswerLacks, true};
  }
  if (code != 0) return {0, code};
  record->created_us = commuter_now_us();
  record->source_size = size_;
  record->source_modified_us = modified_us_;
  record->digest = digest_;
  record_ = std::move(record);
  // Written before the first part goes out, so that parts stored later have a record on disk to
  // belong to. If it can't be written, record_ is dropped and the upload falls back to the single
  // POST.
  if (save_record(true) != 0) {
    record_.reset();
    return {0, kCommuterWriteFailed};
  }
  if (upload_.channel_type == kChannelThirdHashed) {
    dependence_state_ = kDependenceWaitingParts;
    return {0, kCommuterDependencePending};
  }
  return start_parts(handle, wanted, speed);
}

// Books a finished part: checks that this connection really had it running, keeps its ETag where
// the channel uses one, and moves it from active to done. A missing or unacceptable ETag leaves
// the part not done, as the complete request couldn't name it.
int commuter_upldsession::store_part_etag(commuter_curlhandle* handle) {
  const int index = handle != nullptr ? handle->range_index() : -1;
  if (record_ == nullptr || index < 0 || static_cast<size_t>(index) >= record_->parts.size()) return kCommuterBadState;
  commuter_upload_part& part = record_->parts[static_cast<size_t>(index)];
  if ((part.flags & kPartActive) == 0 || (part.flags & kPartDone) != 0) return kCommuterBadState;
  if (!third()) {
    const std::string* etag = handle->head() != nullptr ? handle->head()->header(wXfer::kHeaderPartEtag) : nullptr;
    if (etag == nullptr || etag->empty()) return kCommuterAnswerLacks;
    if (!wXfer::IsAcceptableEtag(*etag)) {
      WLOG(2, "cMtUpl3Etag", << "upload session " << serial_ << ": the ETag of part " << index + 1 << " was refused");
      return kCommuterAnswerLacks;
    }
    part.etag = *etag;
  }
  part.flags = (part.flags | kPartDone) & ~kPartActive;
  (void)save_record();
  return 0;
}

// Books the finished part and looks for another for the same connection. *count becomes -1 if one
// was sent, else the number of parts still running elsewhere; 0 means this was the last. With
// three connections and no free part, the first to finish gets 2, the next 1, the last 0.
int commuter_upldsession::next_part(commuter_curlhandle* handle, int* count) {
  const int code = store_part_etag(handle);
  if (code != 0) return code;
  *count = 0;
  for (const commuter_upload_part& part : record_->parts) {
    if ((part.flags & kPartActive) != 0 && (part.flags & kPartDone) == 0) ++*count;
  }
  const size_t index = first_free_part();
  if (index < record_->parts.size()) {
    const int sent = send_part(handle, index);
    if (sent != 0) return sent;
    record_->parts[index].flags |= kPartActive;
    *count = -1;
  }
  return 0;
}

// ---- Answers ----

commuter_success commuter_upldsession::on_success(commuter_curlhandle* handle, int running, int maximum) {
  if (handle == nullptr || maximum == 0) return {kActionEnd, kCommuterBadState};
  const int wanted = WantedByLoad(running, maximum);
  if (phase_ == kPhaseInit) {
    // Left before the answer is handled, because send_part() only adds its bit to phase_, and
    // on_read() delivers nothing while the phase is still kPhaseInit.
    phase_ = kPhaseSingle;
    set_request_header("Content-Type:");
    const connections answer = take_init_answer(handle, wanted, current_speed_);
    if (answer.refused) return {kActionEnd, kCommuterAnswerLacks};
    if (answer.count > 0) return {kActionAddMore, answer.count};
    switch (answer.code) {
      case kCommuterDependencePending:
        return {kActionDependence, 0};
      case kCommuterWriteFailed:
      case kCommuterUploadFileUnusable:
      case kCommuterAnswerLacks: {
        // These failures concern splitting the file, not the transfer itself, so the same
        // connection goes on with the whole file.
        const int code = send_single(handle);
        return code == 0 ? commuter_success{kActionGoOn, 0} : commuter_success{kActionEnd, code};
      }
      case 0:
        return {kActionHandleDone, 0};
      default:
        return {kActionEnd, answer.code};
    }
  }
  if ((phase_ & kPhasePartsStarted) != 0) {
    speed_override_ = kResumedPartSpeed;
    // Cleared once the resumed part has been answered: the server still knows the upload, and
    // later parts follow the ordinary path below.
    phase_ &= ~kPhasePartsStarted;
    int code = store_part_etag(handle);
    if (code != 0) return {kActionEnd, code};
    const connections more = start_parts(handle, wanted, current_speed_);
    if (more.code != 0) return {kActionEnd, more.code};
    if (more.count > 0) return {kActionAddMore, more.count};
    phase_ &= ~kPhasePartsRunning;
    code = send_complete(handle);
    return code == 0 ? commuter_success{kActionGoOn, 0} : commuter_success{kActionEnd, code};
  }
  if ((phase_ & kPhasePartsRunning) != 0) {
    int count = 0;
    int code = next_part(handle, &count);
    if (code != 0) return {kActionEnd, code};
    if (count < 0) return {kActionGoOn, 0};
    // Other connections still have parts in flight. This one ends, and whichever finishes last
    // sends the complete request.
    if (count > 0) return {kActionHandleDone, 0};
    phase_ &= ~kPhasePartsRunning;
    // Happens when the last part ends on an extra connection while slot 0 is already empty. The
    // spare handle is put back there, the finished one is detached, and the complete request
    // counts as one added connection.
    if (handle->index() != 0 && this->handle(0) == nullptr && spare_ != nullptr) {
      // The request reads its answer from its own easy handle: the complete request goes there.
      commuter_curlhandle* own = spare_;
      spare_ = nullptr;
      attach(own, 0, own->flags() & (kHandleEngineEasy | kHandleDeleteOnDetach));
      (void)commuter_curlsession::start_handle(own, current_speed_);
      detach(handle->index());
      code = send_complete(own);
      return code == 0 ? commuter_success{kActionAddMore, 1} : commuter_success{kActionEnd, code};
    }
    code = send_complete(handle);
    return code == 0 ? commuter_success{kActionGoOn, 0} : commuter_success{kActionEnd, code};
  }
  // The complete request or the single POST was answered.
  drop_record();
  // drop_record() has removed the resume file by now, so a later session for this file won't
  // continue an upload that is finished.
  source_.reset();
  return {kActionHandleDone, 0};
}

// Decides whether a failed request is replaced. A return of 0 means the session goes on, with a
// request set up here or a retry; other values are the code it ends with. Every call past the
// first checks counts towards kMaxRecoveries, whether or not it recovers, which keeps a failing
// server from causing an endless loop.
int commuter_upldsession::on_error(commuter_curlhandle* handle, int abort_state, int status) {
  if (handle == nullptr) return kCommuterBadState;
  if (init_body_overflow_) {
    WLOG(2, "cMtUpl4Body", << "upload session " << serial_ << ": init answer over " << wXfer::kMaxControlReplyBytes
                          << " bytes refused");
    return kCommuterAnswerLacks;
  }
  const bool recoverable = error_recoveries_ < kMaxRecoveries;
  ++error_recoveries_;
  if (abort_state != kAbortNone) return abort_state == kAbortRetry && recoverable ? 0 : kCommuterFailed;
  if (!third() && recoverable) {
    // A refused init falls back to the single POST: 404 or 500 does so, but 401, 403 and 407 are
    // returned as they are, since a POST without new credentials would meet the same answer.
    if (phase_ == kPhaseInit && status >= kStatusBadRequest && status != kStatusUnauthorised &&
        status != kStatusForbidden && status != kStatusProxyAuth) {
      return send_single(handle);
    }
    // Limited to the first part of a resumed upload and the complete request. 404 or 503 starts
    // over here, 409 does not, and an error on an ordinary part is returned.
    if ((phase_ & (kPhasePartsStarted | kPhaseComplete)) != 0 &&
        (status == kStatusBadRequest || status == kStatusNotFound || status >= kStatusServerError)) {
      // The server lost the upload: the multi-part upload starts again with a new init.
      drop_record();
      return send_init(handle);
    }
  }
  // Without the validate flag, on_body() kept this answer inside; the error is final now, so the
  // caller gets the server's text.
  if (third() && phase_ == kPhaseInit && !init_body_.empty()) {
    (void)commuter_curlsession::on_body(handle, init_body_.data(), init_body_.size(), true);
  }
  return status;
}

// ---- Callbacks ----

int commuter_upldsession::on_socket(commuter_curlhandle* handle, curl_socket_t socket, curlsocktype purpose) {
  const int result = commuter_curlsession::on_socket(handle, socket, purpose);
  // A new socket means the request is sent anew, so what was collected or read for the single POST
  // no longer counts. With a record, part positions stay as they are, because other connections
  // may be in the middle of theirs.
  init_body_.clear();
  if (record_ == nullptr) single_read_ = 0;
  if (handle != nullptr) touch(handle->last_activity());
  return result;
}

// Passes on the headers of the answer that matters to the caller: the single POST, the complete
// request, or an init answered with 201. Headers of part answers stay inside.
void commuter_upldsession::on_header_line(commuter_curlhandle* handle, const char* data, size_t length) {
  const int status = handle != nullptr && handle->head() != nullptr ? handle->head()->status() : 0;
  if (phase_ == kPhaseInit && status != kStatusAlreadyStored) return;
  if ((phase_ & (kPhasePartsStarted | kPhasePartsRunning)) != 0) return;
  commuter_curlsession::on_header_line(handle, data, length);
}

// Collects the init answer and decides which body bytes the caller sees. Returning 0 without
// passing anything on is the normal case for internal answers.
int commuter_upldsession::on_body(commuter_curlhandle* handle, char* data, size_t length, bool save) {
  if (data == nullptr || length == 0) return 0;
  if (phase_ == kPhaseInit) {
    // Tested before appending, so init_body_ never grows past the limit. The overflow flag lets
    // on_error() report this case before it considers any recovery.
    if (init_body_.size() + length > wXfer::kMaxControlReplyBytes) {
      init_body_overflow_ = true;
      if (handle != nullptr) handle->set_abort_state(kAbortHeadRefused);
      return kCommuterAnswerLacks;
    }
    init_body_.append(data, length);
  }
  const int status = handle != nullptr && handle->head() != nullptr ? handle->head()->status() : 0;
  bool pass = false;
  if (upload_.validate != 0) {
    // With the validate flag the caller sees the body of a 451 and no other, in whatever phase it
    // arrives.
    pass = status == kStatusValidateAnswer;
  } else if (phase_ == kPhaseInit) {
    pass = status == kStatusAlreadyStored;
  } else if ((phase_ & kPhaseComplete) != 0) {
    pass = Is2xx(status);  // a failed complete may be followed by a new init: its body stays inside
  } else {
    pass = phase_ == kPhaseSingle;
  }
  return pass ? commuter_curlsession::on_body(handle, data, length, save) : 0;
}

// Feeds libcurl the request body from the file. A return of 0 ends the body; on a failure the
// abort state is set as well, so that it isn't taken for a normal end.
size_t commuter_upldsession::on_read(commuter_curlhandle* handle, char* buffer, size_t length) {
  // The larger value is kept, so a clock that steps back can't make the session look idle.
  last_activity_ = std::max(last_activity_, commuter_now_seconds());
  if (handle == nullptr || buffer == nullptr || phase_ == kPhaseInit || (phase_ & kPhaseComplete) != 0) return 0;
  if (source_ == nullptr || !source_->is_open()) {
    handle->set_abort_state(kAbortReadFailed);
    return 0;
  }
  if (record_ == nullptr) {
    const int64_t want = std::min<int64_t>(static_cast<int64_t>(length), size_ - single_read_);
    if (want <= 0) return 0;
    // Fewer bytes than asked for means the file no longer matches size_, so the request is aborted
    // instead of sending a body shorter than announced.
    if (source_->read_at(single_read_, buffer, static_cast<size_t>(want)) != want) {
      handle->set_abort_state(kAbortReadFailed);
      return 0;
    }
    single_read_ += want;
    return static_cast<size_t>(want);
  }
  const int index = handle->range_index();
  if (index < 0 || static_cast<size_t>(index) >= record_->parts.size()) {
    handle->set_abort_state(kAbortReadFailed);
    return 0;
  }
  commuter_upload_part& part = record_->parts[static_cast<size_t>(index)];
  // Stays within the part: offset 1000, length 500, sent 400 and a buffer of 200 give 100 bytes
  // from position 1400, and the next call returns 0.
  const int64_t want = std::min<int64_t>(static_cast<int64_t>(length), int64_t{part.length} - part.sent);
  if (want <= 0) return 0;
  // The position is given with each read, so several connections can take turns on the one open
  // file.
  if (source_->read_at(static_cast<int64_t>(part.offset) + part.sent, buffer, static_cast<size_t>(want)) != want) {
    handle->set_abort_state(kAbortReadFailed);
    return 0;
  }
  // The flag makes this save happen once per part, at its first bytes, and not on every read.
  if ((part.flags & kPartDataRead) == 0) {
    part.flags |= kPartDataRead;
    (void)save_record();
  }
  part.sent += static_cast<uint32_t>(want);
  const uint64_t kbps = handle->sample(part.sent);
  if (kbps != 0 && upload_speed_.enabled) (void)dynamic_step(handle, kbps * 1024);
  return static_cast<size_t>(want);
}

// libcurl calls this to move back in a body it has to send again. The single POST accepts absolute
// positions only; for a part, positions count from the part's start, not the file's.
int commuter_upldsession::on_seek(commuter_curlhandle* handle, curl_off_t offset, int origin) {
  if (record_ == nullptr) {
    if (origin != SEEK_SET || offset < 0 || offset > size_) return CURL_SEEKFUNC_FAIL;
    single_read_ = offset;
    return CURL_SEEKFUNC_OK;
  }
  const int index = handle != nullptr ? handle->range_index() : -1;
  if (index < 0 || static_cast<size_t>(index) >= record_->parts.size()) return CURL_SEEKFUNC_FAIL;
  commuter_upload_part& part = record_->parts[static_cast<size_t>(index)];
  const int64_t length = part.length;
  // Stays -1 for an unsupported origin and so fails below. For a part of 500 bytes with 300 sent,
  // SEEK_CUR with -100 gives 200 and SEEK_END with -50 gives 450. The end itself, 500, is allowed.
  int64_t position = -1;
  if (origin == SEEK_SET) {
    position = offset;
  } else if (origin == SEEK_CUR) {
    position = int64_t{part.sent} + offset;
  } else if (origin == SEEK_END && offset <= 0) {
    position = length + offset;
  }
  if (position < 0 || position > length) return CURL_SEEKFUNC_FAIL;
  part.sent = static_cast<uint32_t>(position);
  return CURL_SEEKFUNC_OK;
}

// Replaces the numbers of one connection with those of the whole file where they would mislead.
// During init and hashing that is 0 of size_; for the single POST libcurl's own numbers pass
// through.
void commuter_upldsession::on_progress(commuter_curlhandle* handle, curl_off_t download_total, curl_off_t downloaded,
                                       curl_off_t upload_total, curl_off_t uploaded) {
  if (phase_ == kPhaseInit || dependence_state_ == kDependenceBeforeStart ||
      dependence_state_ == kDependenceAfterResponse) {
    upload_total = size_;
    uploaded = 0;
  } else if (record_ != nullptr &&
             (phase_ & (kPhasePartsStarted | kPhasePartsRunning | kPhaseComplete)) != 0) {
    // Done parts count in full and running ones by the bytes read: two done parts of 100 and one
    // with 30 sent give 230. A part that is sent again lowers the sum.
    int64_t sum = 0;
    for (const commuter_upload_part& part : record_->parts) {
      if ((part.flags & kPartDone) != 0) {
        sum += part.length;
      } else if ((part.flags & kPartActive) != 0) {
        sum += part.sent;
      }
    }
    upload_total = size_;
    uploaded = std::min(sum, size_);
  }
  commuter_curlsession::on_progress(handle, download_total, downloaded, upload_total, uploaded);
}

// ---- Life ----

bool commuter_upldsession::is_stalled(int64_t now) {
  // Hashing moves no network data, so last_activity_ stands still and a long hash would otherwise
  // count as a stall.
  if (dependence_state_ == kDependenceBeforeStart || dependence_state_ == kDependenceAfterResponse) return false;
  if (upload_speed_.enabled) return speed_stats_.adaptive_stalled(last_activity_, now);
  return now >= last_activity_ + commuter_speed_stats::kFixedStallSeconds;
}

// Marks this session, not the other, when both upload the same file under the same keys. It
// reports no conflict; the flag takes effect in open_resume(), so it has to be set before
// prepare().
int commuter_upldsession::conflict_with(const commuter_curlsession& other) {
  const auto* upload = dynamic_cast<const commuter_upldsession*>(&other);
  if (upload == nullptr) return 0;
  // The other upload matters only from kMultipartFrom on, as a smaller one never reaches the
  // resume file.
  if (upload->upload_.channel_type == upload_.channel_type && upload->upload_.resume_tag == upload_.resume_tag &&
      upload->upload_.user_jid == upload_.user_jid && upload->upload_.share_jid == upload_.share_jid &&
      upload->local_path_ == local_path_ && upload->size_ >= kMultipartFrom) {
    flags_ |= kSessionSameFileUpload;
  }
  return 0;
}

// Returns a part to the free ones when its connection goes away before the answer, so
// first_free_part() can offer it again. A done part stays done.
void commuter_upldsession::handle_detached(commuter_curlhandle* /*handle*/, int /*index*/, int range_index) {
  if (record_ == nullptr || range_index < 0 || static_cast<size_t>(range_index) >= record_->parts.size()) return;
  commuter_upload_part& part = record_->parts[static_cast<size_t>(range_index)];
  if ((part.flags & kPartDone) == 0) part.flags &= ~kPartActive;
}

// Written at once and not queued, so the result tells the caller whether the write worked.
int commuter_upldsession::save_resume_state() { return save_record(true); }

// Closes the session with its final code. The end count and the code go into the record first,
// because send_part() reads them when a later session resumes.
void commuter_upldsession::finished(int code) {
  if (record_ != nullptr) {
    ++record_->end_count;
    record_->last_result = static_cast<int16_t>(code);
    (void)save_record(true);
  }
  source_.reset();
  if (record_ != nullptr) {
    // A stop, disable or stall keeps what was sent for the next session; so do server answers.
    if (code < 0 && code != kCommuterPaused && code != kCommuterDisabled && code != kCommuterStalled) drop_record();
    // Frees only the memory. Unless drop_record() ran just before, the resume file stays for the
    // next session.
    record_.reset();
  }
}

}  // namespace commuter
