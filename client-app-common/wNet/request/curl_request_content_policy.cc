// CQVCUrlRequest: decoding gzip bodies after the transfer when the content policy asked for them.
//
// Runs while the request completes, on the thread that drove it. Decoding is bounded: a body that
// would expand beyond the limit stays as received (a small gzip body can expand a thousandfold),
// in memory by its own size as well as by an absolute bound.
#include <algorithm>
#include <cstdio>
#include <string>

#include "ambit/log.h"
#include "veklib/utf8.h"
#include "wNet/request/curl_request.h"
#include "wNet/request/helpers/gzip_decode.h"

namespace QV_webservice::httprequest {

namespace {

// Decoded responses held in memory: the response buffer's own limit unless big answers are allowed.
constexpr size_t kMaxDecodedResponseBytes = 0x100000;
// A big answer held in memory decodes to at most this many times the bytes received (text packs
// about 3 to 20 times; a gzip bomb a thousandfold), at least kMaxDecodedResponseBytes, and never
// more than a decoded download (kDefaultMaxGzipFileBytes).
constexpr size_t kMaxDecodedExpansion = 64;

// The bound of a decoded in-memory body of `received` bytes.
size_t DecodedBodyLimit(size_t received, bool bigResponse) {
  if (!bigResponse) return kMaxDecodedResponseBytes;
  return std::clamp(received * kMaxDecodedExpansion, kMaxDecodedResponseBytes, kDefaultMaxGzipFileBytes);
}

}  // namespace

int CQVCUrlRequest::AfterEmitRequest_HandleContentPolicy() {
  if (content_policy_.gzip == 0) return 0;
  Vek::CStringT<char> encoding;
  if (GetResponseHead("Content-Encoding", encoding) == 0 || encoding.str() != "gzip") return 0;
  if (downloading_request_ != 0) {
    const std::string temporary = Vek::WideToUtf8(downloading_local_file_path_.view());
    if (temporary.empty()) return 0;
    const std::string decoded = temporary + ".gunzip";
    const GzipDecodeResult result = DecodeGzipDownloadFile(temporary, decoded);
    if (result != GzipDecodeResult::kDecoded) {
      WLOG(2, "Gz3pLw8RtQ5", << "[CQVCUrlRequest::AfterEmitRequest_HandleContentPolicy] download kept as received: "
                             << GzipDecodeResultText(result));
      return 0;
    }
    // The decoded file takes the temporary file's place and is then put at its target as usual.
    if (std::rename(decoded.c_str(), temporary.c_str()) != 0) {
      std::remove(decoded.c_str());
      return 0;
    }
    return 1;
  }
  if (response_.GetDataLen() == 0 || response_.GetData() == nullptr) return 0;
  const std::string received(response_.GetData(), response_.GetDataLen());
  std::string plain;
  const size_t limit = DecodedBodyLimit(received.size(), response_.GetBigResponseFlag() != 0);
  const GzipDecodeResult result = DecodeGzipBody(received, limit, plain);
  if (result != GzipDecodeResult::kDecoded) {
    WLOG(2, "Gz7kVn2MxD9", << "[CQVCUrlRequest::AfterEmitRequest_HandleContentPolicy] body kept as received: "
                           << GzipDecodeResultText(result));
    return 0;
  }
  response_.Reset();
  if (response_.AppendData(plain.data(), 1, plain.size()) == 0) {
    response_.Reset();
    response_.AppendData(received.data(), 1, received.size());  // the body as received, never a cut one
    return 0;
  }
  return 1;
}

}  // namespace QV_webservice::httprequest
