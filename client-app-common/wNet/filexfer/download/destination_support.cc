/*
 * Deciphers download pieces and keeps the progress timer and diagnostics figures for a
 * destination. MakeDecryptingStream sets up the cipher stream, or leaves it null for a plain
 * download, and ReadDownloadPiece then sends each piece it reads through DecryptDownloadPiece when
 * that stream exists. The timer goes through Make, Arm and Stop in that order. Writes to the
 * shared diagnostics record are made under DiagnosticsLock.
 */
#include "wNet/filexfer/download/destination_support.h"

#include <utility>

#include "settings/settings.h"
#include "wNet/filexfer/download_stream_handle.h"
#include "wNet/filexfer/xfer_tasks.h"
#include "wNet/request/helpers/cipher_stream_factory.h"
#include "wNet/request/request_diagnostic_info.h"
#include "wnetutils/vorl_crypto_util.h"

namespace wXfer {

void FreeDecryptingStream(Vek::IVorlDecFileStream*& stream) {
  QV_webservice::CVorlEncDecFileStreamFactory::FreeDecFileStream(stream);
  stream = nullptr;
}

DownloadInterruptReason MakeDecryptingStream(const DownloadEncryptOptions& options, const std::string* path,
                                             int64_t expected_size, Vek::IVorlDecFileStream*& stream) {
  // Freeing first lets a repeated call replace the old stream, and leaves the stream null when
  // making the new one fails.
  FreeDecryptingStream(stream);
  if (options.alg == Vek::EncryptAlg_None) return DOWNLOAD_INTERRUPT_REASON_NONE;
  std::string second_key = options.key_b.str();
  if (options.alg == Vek::EncryptAlg_V2 && second_key.empty()) {
    second_key = platform::settings::GetString(kDefaultDecryptionKeySetting, kDefaultDecryptionKey);
  }
  using Factory = QV_webservice::CVorlEncDecFileStreamFactory;
  stream = path != nullptr ? Factory::MakeDecFileStream(GetWNetCryptoUtil(), *path, options.key_a.str(), second_key,
                                                        kDecryptBufferBytes, options.alg)
                           : Factory::MakeDecMemStream(GetWNetCryptoUtil(), options.key_a.str(), second_key,
                                                       kDecryptBufferBytes, options.alg);
  if (stream == nullptr) return DOWNLOAD_INTERRUPT_REASON_MAKE_DEC_FILE_STREAM_FAILED;
  (void)stream->Reset(expected_size);
  if (path != nullptr) (void)stream->CloseFile();
  return DOWNLOAD_INTERRUPT_REASON_NONE;
}

bool DecryptDownloadPiece(Vek::IVorlDecFileStream* stream, std::unique_ptr<BytesData>& piece, uint32_t& size) {
  Vek::CStringT<char> out;
  int code = 0;
  // With nothing to decipher, code stays 0, so a null piece counts as success with size 0.
  if (piece != nullptr && piece->data() != nullptr) code = stream->DecryptData(piece->data(), piece->size(), out);
  piece.reset();
  size = 0;
  if (code != 0) return false;
  if (!out.IsEmpty()) {
    piece = std::make_unique<BytesData>(out.c_str(), static_cast<uint32_t>(out.GetLength()));
    size = piece->size();
  }
  return true;
}

InputStream::StreamState ReadDownloadPiece(InputStream* input, Vek::IVorlDecFileStream* decrypting,
                                           std::unique_ptr<BytesData>& piece, uint32_t& size, uint32_t& raw_size,
                                           bool* refused) {
  const InputStream::StreamState state = input->Read(piece);
  size = piece != nullptr ? piece->size() : 0;
  raw_size = size;
  // raw_size is already taken, so 4096 received bytes that decipher to 4000 give raw_size 4096 and
  // size 4000. Deciphering happens whether or not refused was given, and a refusal leaves the
  // state at HAS_DATA, so a caller that passes no flag sees just an empty piece.
  if (decrypting != nullptr && state == InputStream::HAS_DATA && !DecryptDownloadPiece(decrypting, piece, size) &&
      refused != nullptr) {
    *refused = true;
  }
  return state;
}

void ProgressTimer::Make(std::string location, std::string_view key_text, std::function<void()> tick) {
  if (task_ != nullptr) return;
  vorltask::TaskAttr attr;
  attr.name = std::move(location);
  attr.unique_key = kXferTaskKind;
  attr.keys.insert(vorltask::GenerateUniqueKey(key_text));
  attr.repeat_ms = kPeriodMs;
  task_ = vorltask::CreateVorlTask(std::move(attr), std::move(tick));
  posted_ = false;
}

void ProgressTimer::Arm() {
  // The task repeats by itself, so one post is enough; before Make or after Stop there is no task
  // and the call does nothing.
  if (task_ == nullptr || posted_) return;
  posted_ = true;
  (void)PostXferTask(vorltask::kXferDownloadTaskRunner, task_);
}

void ProgressTimer::Stop() {
  if (task_ != nullptr) task_->Stop();
  // Dropping the task makes made() false, which the destination's tick tests before it reports.
  task_.reset();
  posted_ = false;
}

void MarkDestinationFailed(const std::shared_ptr<wNet::FileTransferDiagnosticInfo>& record) {
  if (record == nullptr) return;
  Vek::CAutoLock guard(wNet::DiagnosticsLock());
  record->download_placed = 0;
}

void RecordTransferFigures(const std::shared_ptr<wNet::FileTransferDiagnosticInfo>& record, int64_t bytes,
                           int64_t bytes_per_second) {
  if (record == nullptr) return;
  Vek::CAutoLock guard(wNet::DiagnosticsLock());
  record->downloaded_bytes = bytes;
  // This field takes the speed in bytes per second, not an amount of bytes.
  record->transfer_amount = bytes_per_second;
}

}  // namespace wXfer
