// libcurl callbacks over the body streams.
#include "wNet/request/helpers/file_stream_curl.h"

#include "ambit/log.h"
#include "wNet/request/helpers/file_stream.h"

namespace QV_webservice {

size_t ReadFileStreamForCurl(char* buffer, size_t size, size_t nitems, void* stream) {
  if (stream == nullptr || buffer == nullptr) return 0;
  // The callback data must have been stored as a Vek::IVorlFileStream pointer, because a cast from
  // void* cannot adjust the address of another type.
  auto* s = static_cast<Vek::IVorlFileStream*>(stream);
  size_t n = s->Read(buffer, size, nitems);
  // libcurl takes 0 as the end of the body, so only then must an error be told from the end. The
  // dynamic_cast gives null for a memory stream.
  if (n == 0) {
    auto* file = dynamic_cast<CVorlFileStream*>(s);
    if (file != nullptr && file->HasReadError()) {
      WLOG(1, "Rd6kP1wVx9M", << "[ReadFileStreamForCurl] read error in a file body; transfer aborted");
      return CURL_READFUNC_ABORT;
    }
  }
  return n;
}

int SeekFileStreamForCurl(void* stream, curl_off_t offset, int origin) {
  if (stream == nullptr) return CURL_SEEKFUNC_FAIL;
  auto* s = static_cast<Vek::IVorlFileStream*>(stream);
  return s->Seek(static_cast<int64_t>(offset), origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

}  // namespace QV_webservice
