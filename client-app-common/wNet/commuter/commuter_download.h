// `commuter::commuter_dnldsession`: a download of one resource into a local file, resumable and
// over up to two connections, or (session flag kSessionMemoryRange) one byte range handed to the
// caller's write callback on the heartbeat thread.
//
// Files beside the local path: the temporary file ("<path>.qxdownload") receives the bytes at
// their offsets; the resume file ("<path>.qxfragcfg", commuter_resume.h) records the fragments and
// the resource's validator. A fresh download first asks for bytes 0-4194303 (the probe); once the
// head is complete the record splits the resource into fragments, a second connection (a
// duplicate of the request's easy handle) takes the next idle fragment, and each connection that
// finishes a fragment takes the next one. The last one cuts the temporary file to the resource's
// size and renames it over the local path (with kSessionCallerMovesFile the file stays under the
// temporary name for the request engine to place), then deletes the resume file.
//
// What a server must answer, else the download restarts (never splicing bytes of two versions):
// a 206 whose Content-Range starts at the offset asked for and whose total is the recorded size,
// with the recorded validator (ETag, else Last-Modified). A 200 to a ranged request, a 206 at
// another offset, a refusal of ranges or an unknown size restart it without ranges on one
// connection; another validator or total restarts it with the probe; at most three such
// recoveries, then it ends with -1. A memory range takes only a 206 for exactly its range and
// never hands more than the range to the caller.
//
// What is kept for a later session of the same local path: the temporary and resume files, when
// the session ends paused or stopped (-18), stalled (-14), disabled (-16), after a transfer
// failure (a libcurl result or HTTP status) or a write failure (-12: the record counts only bytes
// written whole, and the move into place is retried by the next session that finds the file
// complete). Any other failure deletes both. Resume saves are throttled to one a second per
// transfer while data flows and made at each fragment's end, off the curl thread
// (commuter_saver.h), and made at once when the session pauses, stops or ends.
//
// One local path, one transfer: a download whose local path belongs to a running one is refused
// at admission with kCommuterDuplicate, and touches none of that path's files.
//
// Threads: the curl thread only (the engine's stop after its threads ended); memory-range data and
// the header-completed event cross to the heartbeat thread through the engine context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "wNet/commuter/commuter_file.h"
#include "wNet/commuter/commuter_resume.h"
#include "wNet/commuter/commuter_session.h"

namespace commuter {

class commuter_dnldsession : public commuter_curlsession {
 public:
  // Phases.
  static constexpr int kPhaseNotStarted = 0;
  static constexpr int kPhaseFirst = 1;    // the probe, or the first fragment of a record
  static constexpr int kPhaseRanged = 2;   // a memory range, or fragments over more connections
  static constexpr int kPhaseWhole = 4;    // the whole resource without a range, one connection
  // What open_files found.
  static constexpr int kOpenFresh = 0;     // start with the probe
  static constexpr int kOpenResume = 1;    // resume from the record
  static constexpr int kOpenNoRanges = 2;  // start without ranges
  static constexpr int kOpenComplete = 9;  // nothing left: the file is in place
  // The probe asks for this many bytes.
  static constexpr int64_t kProbeBytes = 4194304;
  // Recoveries (restarts) a session makes before it gives up.
  static constexpr int kMaxRecoveries = 3;
  // A download without progress for this long is stalled.
  static constexpr int64_t kStallSeconds = 27;

  commuter_dnldsession(unsigned serial, commuter_sink_t* sink, const commuter_session_attr_t& attr, void* request);
  ~commuter_dnldsession() override;

  void handle_detached(commuter_curlhandle* handle, int index, int range_index) override;
  commuter_started start_handle(commuter_curlhandle* handle, int speed) override;
  int save_resume_state() override;
  void finished(int code) override;
  bool is_stalled(int64_t now) override;
  int conflict_with(const commuter_curlsession& other) override;
  int wanted_handles(int running, int maximum) override;
  int on_socket(commuter_curlhandle* handle, curl_socket_t socket, curlsocktype purpose) override;
  int on_headers_complete(commuter_curlhandle* handle) override;
  int on_body(commuter_curlhandle* handle, char* data, size_t length, bool save) override;
  void on_progress(commuter_curlhandle* handle, curl_off_t download_total, curl_off_t downloaded,
                   curl_off_t upload_total, curl_off_t uploaded) override;
  int on_error(commuter_curlhandle* handle, int abort_state, int status) override;
  commuter_success on_success(commuter_curlhandle* handle, int running, int maximum) override;

  struct open_result {
    int result = kOpenFresh;
    int code = 0;
  };
  // Opens the temporary file and reads the resume file.
  open_result open_files();
  // Requests the first idle fragment of the record on `handle`.
  int range_from_record(commuter_curlhandle* handle);
  // Forgets the record and the bytes written; one connection without ranges from now on.
  int restart_from_zero(commuter_curlhandle* handle);
  // Requests the memory range on `handle`.
  int memory_range(commuter_curlhandle* handle);
  struct added {
    int count = 0;
    int code = 0;
  };
  // Gives idle fragments to up to `wanted` (at most two) connections, duplicating handle 0 for a
  // missing one.
  added add_connections(commuter_curlhandle* first, int wanted, int speed);

  const commuter_download_record* record() const { return record_.get(); }
  const std::wstring& temporary_path() const { return temporary_path_; }

 private:
  // Asks `handle` for the fragment at `index` (marked active).
  void request_fragment(commuter_curlhandle* handle, size_t index);
  // The first fragment neither active nor done; -1 when none.
  int next_idle() const;
  bool all_done() const;
  // The abort state for a restart: with a second connection attached every restart goes through
  // a restart without ranges on handle 0 (state 2), which takes the second connection off first.
  int restart_state(int wanted) const;
  // Checks a complete 206 (or, with a memory range, its exactness): 0, or an abort state.
  int check_partial(commuter_curlhandle* handle, const commuter_response_head& head);
  int create_record(commuter_curlhandle* handle, const commuter_response_head& head);
  // Saves the record (0, or -12): queued for the saver's thread, or at once after the queued ones
  // of this file were dropped. Nothing without a key.
  int save_now(bool queued);
  // Cuts the temporary file to the resource's size and moves it into place (unless the caller
  // does); the resume file goes. 0, or -12 with both files kept.
  int place_file();
  int queue_memory_chunks(const char* data, size_t length);
  void forget_record(bool delete_resume_file);
  int64_t received_total() const;

  std::wstring resume_path_;
  std::wstring temporary_path_;
  commuter_file_t temporary_;
  // Whether this session opened (and so owns) the files of its local path.
  bool files_owned_ = false;
  std::unique_ptr<commuter_download_record> record_;
  bool dirty_ = false;  // the record changed since it was saved
  bool save_refused_ = false;  // logged once: the resume state cannot be saved
  commuter_resume_pace pace_;
  // The size the finished file must have (-1: what was written).
  int64_t expected_size_ = -1;
  uint64_t range_offset_;
  uint64_t range_length_;
  uint64_t range_delivered_ = 0;
  bool more_connections_ = false;
  // Next offset of each handle's fragment when its transfer began: a transfer that ends without
  // moving its fragment on cannot be repeated forever.
  uint64_t started_at_[kEngineHandleMax] = {0, 0};
};

}  // namespace commuter
