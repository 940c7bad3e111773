// What the two download destinations (the file, download_file_impl.h, and the stream,
// download_stream_impl.h) share: the decrypting stream a download is deciphered with, the 500 ms
// progress timer, and the figures they leave in the request's diagnostics record.
//
// Threads: everything here is used on "xfer_download_task_runner" by the destination that owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vorltask/task.h"
#include "wNet/filexfer/download/input_stream.h"
#include "wNet/filexfer/download/download_interrupt_reasons.h"
#include "wNet/filexfer/download/download_url_parameters.h"

namespace wNet {
struct FileTransferDiagnosticInfo;
}

namespace wXfer {

// The setting that holds the decryption key used for the second cipher mode when a download gives
// no second key, and its default.
inline constexpr const char* kDefaultDecryptionKeySetting = "xfer.default_decryption_key";
inline constexpr const char* kDefaultDecryptionKey = "502813967qdx";
// The buffer a decrypting stream is made with.
inline constexpr uint32_t kDecryptBufferBytes = 0x8000;

// Frees `stream` (null does nothing) and empties it.
void FreeDecryptingStream(Vek::IVorlDecFileStream*& stream);
// Replaces `stream` with the one `options` ask for: none for alg 0; otherwise one made with key A and
// key B (for the second mode without key B, the default key setting), on the file `path` or, when
// `path` is null, in memory, and reset to `expected_size`. A file stream's own file is closed at
// once: pieces are deciphered in memory and the destination writes the plain text.
// MAKE_DEC_FILE_STREAM_FAILED when the stream cannot be made.
[[nodiscard]] DownloadInterruptReason MakeDecryptingStream(const DownloadEncryptOptions& options, const std::string* path,
                                                           int64_t expected_size, Vek::IVorlDecFileStream*& stream);
// Deciphers one received piece through `stream`: the piece becomes the plain text, or nothing (null,
// size 0) when the piece deciphers to nothing. False when the cipher stream refuses the bytes
// (altered, cut or wrongly keyed); the piece is then dropped.
[[nodiscard]] bool DecryptDownloadPiece(Vek::IVorlDecFileStream* stream, std::unique_ptr<BytesData>& piece,
                                        uint32_t& size);
// Reads the next piece of `input` and, when there is one and `decrypting` is set, deciphers it:
// answers the state of the read, with `raw_size` the bytes received and `size` the bytes to use.
// `refused`, when given, is set when the cipher stream refused the piece.
InputStream::StreamState ReadDownloadPiece(InputStream* input, Vek::IVorlDecFileStream* decrypting,
                                           std::unique_ptr<BytesData>& piece, uint32_t& size, uint32_t& raw_size,
                                           bool* refused = nullptr);

// The repeating progress timer of a destination, on the platform clock: made once, posted to the
// file runner once (Arm), stopped for good (Stop). The destination stops it before it goes.
class ProgressTimer {
 public:
  // Progress reports to the item.
  static constexpr int64_t kPeriodMs = 500;

  // Makes the task once: `tick` runs every kPeriodMs from Arm on; it carries the key of `key_text`.
  void Make(std::string location, std::string_view key_text, std::function<void()> tick);
  void Arm();
  void Stop();
  bool made() const { return task_ != nullptr; }

 private:
  std::shared_ptr<vorltask::ITask> task_;
  bool posted_ = false;
};

// The record's file-status flag goes to 0 (a file failure); nothing without a record.
void MarkDestinationFailed(const std::shared_ptr<wNet::FileTransferDiagnosticInfo>& record);
// The bytes this destination took and its speed, in the record; nothing without a record.
void RecordTransferFigures(const std::shared_ptr<wNet::FileTransferDiagnosticInfo>& record, int64_t bytes,
                           int64_t bytes_per_second);

}  // namespace wXfer
