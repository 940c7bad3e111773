// `commuter::commuter_upldsession`: one upload of a local file for a request of the request
// engine, run by the commuter engine (session kind 2).
//
// Files under 6 MiB, uploads without a user, a second upload of a file another session is sending,
// and multi-part uploads that cannot go on go as one multipart form POST to the request's URL.
// Larger files use the multi-part protocol against the scheme and host of the request's URL: the
// whole file's SHA-256 on the hashing thread first, an init request, parts of 5 MiB on up to two
// connections (each finished connection takes the next part), and a complete request. Channel
// types 64 and 66 speak the "third" variant (Content-Range parts, no ETags; 66 with a server-chosen
// part size and per-part SHA-1 digests, computed after the init answer). A resume file keeps the
// finished parts, so a later session for the same unchanged file within 23 hours sends only the
// rest.
//
// Texts of the server are checked before use: the upload id, the path and each ETag must be of
// bounded length without line breaks or NUL (they travel in URLs, headers and the resume file),
// the init answer is read up to 64 KiB, and a server-chosen part size must give a part count a
// record can hold; an answer failing any of these ends the upload with -9 (kCommuterAnswerLacks).
//
// The caller (the request) receives the head and body of the answer that ends the upload: the
// single POST's, the complete request's, or a 201 init answer (the server has the file already).
//
// Threads: the curl thread only (the engine's stop after its threads ended); the source file is
// with a hashing dependence on the hashing thread while one runs.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wNet/commuter/commuter_face.h"
#include "wNet/commuter/commuter_file.h"
#include "wNet/commuter/commuter_resume.h"
#include "wNet/commuter/commuter_session.h"

namespace commuter {

// Reads an init answer (`body`, up to 64 KiB) for an upload of `size` bytes whose digest text has
// `digest_length` characters: its upload id, metadata and path, and the parts (5 MiB, a short last
// part joined to the one before; a type-66 answer's "part_size" as it is) into `out`. 0; -9 when a
// field is missing or unusable (`refused` false) or when a text or the part size breaks a bound
// (`refused` true).
[[nodiscard]] int commuter_read_init_answer(std::string_view body, int channel_type, int64_t size,
                                            size_t digest_length, commuter_upload_record* out, bool* refused);

class commuter_upldsession : public commuter_curlsession {
 public:
  // Multi-part uploads start at this size; smaller files go as one form POST.
  static constexpr int64_t kMultipartFrom = 6291456;
  // Files of this size or more are refused (-10).
  static constexpr int64_t kUploadTooLarge = int64_t{1} << 33;
  static constexpr int64_t kPartBytes = 5242880;
  // With more than two parts a last part shorter than this joins the one before (not for type 66).
  static constexpr int64_t kShortLastPart = 1048576;
  // A session that already sent this much as a single POST is not hashed again.
  static constexpr int64_t kSingleSentNoHash = 104857600;
  // Part speed of a resumed upload whose last session stalled: the first part, then the others.
  static constexpr int kResumedFirstPartSpeed = 131072;
  static constexpr int kResumedPartSpeed = 65536;
  // Error answers that restart the protocol or fall back to the single POST, per session.
  static constexpr int kMaxRecoveries = 3;
  static constexpr int kChannelThird = 64;
  static constexpr int kChannelThirdHashed = 66;

  // What open_resume decided.
  enum open_result : int {
    kOpenFresh = 0,    // multi-part from the start
    kOpenResumed = 1,  // multi-part, resumed from the record
    kOpenSingle = 2,   // one form POST
  };
  // Phase bits.
  static constexpr int kPhaseSingle = 0;
  static constexpr int kPhaseInit = 1;            // a value, never combined
  static constexpr int kPhasePartsStarted = 2;    // the first part of a resumed upload runs
  static constexpr int kPhasePartsRunning = 4;
  static constexpr int kPhaseComplete = 8;

  commuter_upldsession(unsigned serial, commuter_sink_t* sink, const commuter_session_attr_t& attr, void* request);
  ~commuter_upldsession() override;

  void handle_detached(commuter_curlhandle* handle, int index, int range_index) override;
  commuter_prepared prepare() override;
  commuter_prepared prepare_after_response() override;
  commuter_started start_handle(commuter_curlhandle* handle, int speed) override;
  int save_resume_state() override;
  void finished(int code) override;
  bool is_stalled(int64_t now) override;
  int conflict_with(const commuter_curlsession& other) override;
  int on_socket(commuter_curlhandle* handle, curl_socket_t socket, curlsocktype purpose) override;
  void on_header_line(commuter_curlhandle* handle, const char* data, size_t length) override;
  int on_body(commuter_curlhandle* handle, char* data, size_t length, bool save) override;
  size_t on_read(commuter_curlhandle* handle, char* buffer, size_t length) override;
  void on_progress(commuter_curlhandle* handle, curl_off_t download_total, curl_off_t downloaded,
                   curl_off_t upload_total, curl_off_t uploaded) override;
  int on_seek(commuter_curlhandle* handle, curl_off_t offset, int origin) override;
  int on_error(commuter_curlhandle* handle, int abort_state, int status) override;
  commuter_success on_success(commuter_curlhandle* handle, int running, int maximum) override;
  int apply_dependence(commuter_curlsession_dependence* dependence) override;

  // For tests and diagnostics.
  int open_result_value() const { return open_result_; }
  const commuter_upload_record* record() const { return record_.get(); }
  const std::string& digest() const { return digest_; }
  const std::wstring& resume_path() const { return resume_path_; }
  int64_t size() const { return size_; }
  bool dynamic_speed() const { return upload_speed_.enabled; }

 private:
  struct opened {
    int result = kOpenFresh;
    int code = 0;
  };
  // Connections started, or the code that stopped them; `refused`: the server's answer broke a
  // bound (the upload ends, it does not fall back).
  struct connections {
    int count = 0;
    int code = 0;
    bool refused = false;
  };

  bool third() const;
  opened open_resume();
  [[nodiscard]] int send_init(commuter_curlhandle* handle);
  [[nodiscard]] int send_part(commuter_curlhandle* handle, size_t index);
  [[nodiscard]] int continue_parts(commuter_curlhandle* handle);
  [[nodiscard]] int send_complete(commuter_curlhandle* handle);
  [[nodiscard]] int send_single(commuter_curlhandle* handle);
  connections start_parts(commuter_curlhandle* handle, int wanted, int speed);
  connections take_init_answer(commuter_curlhandle* handle, int wanted, int speed);
  [[nodiscard]] int store_part_etag(commuter_curlhandle* handle);
  [[nodiscard]] int next_part(commuter_curlhandle* handle, int* count);
  // The first part neither done nor active; parts().size() when none.
  size_t first_free_part() const;
  // Saves the record (nothing without one, without a key, or when it could not be held by a
  // resume file, whose stale copy is then removed): at once (`now`), or queued for the saver's
  // thread. 0, or -12 (at once: this save; queued: an earlier one).
  int save_record(bool now = false);
  // Drops the record and its resume file.
  void drop_record();
  // Sets `line` in the request's header list ("Name:" removes the header).
  void set_request_header(const std::string& line);
  curl_slist* request_headers() const { return header_list_ != nullptr ? *header_list_ : nullptr; }
  // Scheme and host of the request's URL: the base of the protocol's URLs.
  std::string origin() const;

  std::wstring resume_path_;
  std::unique_ptr<commuter_file_t> source_;
  int scheme_ = 0;
  std::string host_;
  commuter_mlpupld_attr_t upload_;
  int open_result_ = kOpenFresh;
  std::unique_ptr<commuter_upload_record> record_;
  int64_t size_ = 0;
  int64_t modified_us_ = 0;
  int64_t single_read_ = 0;
  std::string digest_;
  std::string init_body_;
  bool init_body_overflow_ = false;
  std::string whole_sha1_;
  std::vector<std::string> part_sha1_;
  // Part speed of a resumed upload whose last session stalled (0: none).
  int speed_override_ = 0;
};

}  // namespace commuter
