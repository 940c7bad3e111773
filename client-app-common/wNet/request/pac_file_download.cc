/*
 * Downloads a proxy auto-config script over plain http with one blocking libcurl transfer. The
 * body goes through WriteBounded into a local buffer and reaches the caller's string only once the
 * whole transfer has succeeded. Begin and end entries in the event log frame each download, also
 * when nothing was fetched.
 */
#include "wNet/request/pac_file_download.h"

#include <curl/curl.h>

#include <cstdint>

#include "wNet/request/curl_request.h"
#include "wNet/request/event_log_types.h"
#include "wNet/request/response_buffer.h"

namespace QV_webservice::httprequest {

namespace {

void AddPhaseEntry(ns_event_log::EventLogWithSource* source, ns_event_log::EventLogPhase phase,
                   const Vek::WValue::Dict& params) {
  if (source == nullptr || source->IsDisabled()) return;
  source->AddEntry(wNet::event_log::kPacDownload, wNet::event_log::kProxyQuerySubSource, phase, params);
}

int IgnoreDebugText(CURL*, curl_infotype, char*, size_t, void*) { return 0; }

// Appends into the buffer while the script stays within kMaxPacScriptBytes. The size option alone
// does not stop a body without a Content-Length (chunked, or ended by the close), so the bound is
// kept here; a longer body ends the transfer with a write error.
size_t WriteBounded(char* data, size_t size, size_t count, void* buffer) {
  auto* response = static_cast<CQVResponse*>(buffer);
  if (response == nullptr) return 0;
  const uint64_t held = response->GetDataLen();
  // Dividing first keeps size * count within the limit, so the product in the next test cannot
  // wrap; a zero size is let past to avoid dividing by zero.
  if (size != 0 && count > static_cast<uint64_t>(kMaxPacScriptBytes) / size) return 0;
  if (held + uint64_t{size} * count > static_cast<uint64_t>(kMaxPacScriptBytes)) return 0;
  return CQVCUrlRequest::my_write_data_func(data, size, count, buffer);
}

// Fetches into `buffer`; answers libcurl's result, or CURLE_OK when nothing was fetched.
CURLcode Fetch(const Vek::CStringT<char>& url, CQVResponse& buffer) {
  const int separator = url.Find("://");
  if (url.IsEmpty() || separator < 0 || url.Left(separator) != "http") return CURLE_OK;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return CURLE_OK;
  // The chain stops at the first option refused, and then no transfer starts. The timeout covers
  // the whole transfer, in seconds; NOSIGNAL keeps libcurl from using signals, which matters in a
  // process with several threads.
  const bool ready =
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteBounded) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &buffer) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxPacScriptBytes)) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &IgnoreDebugText) == CURLE_OK;
  if (!ready) {
    curl_easy_cleanup(easy);
    return CURLE_OK;
  }
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  return code;
}

}  // namespace

Vek::CStringT<char>& DownloadPacFileByCurl(Vek::CStringT<char>& out, const Vek::CStringT<char>& url,
                                          ns_event_log::EventLogWithSource* source) {
  AddPhaseEntry(source, ns_event_log::EventLogPhase_Begin, Vek::WValue::Dict().Set("downloader", "curl"));
  // Emptied before the fetch, so every failure leaves an empty string; `url` must therefore not be
  // the same object as `out`.
  out.Empty();
  CQVResponse buffer;
  buffer.SetBigResponseFlag(1);
  const CURLcode code = Fetch(url, buffer);
  // A transfer that broke off may have left part of a script in the buffer; checking the code
  // drops it. A body over the limit ends with CURLE_WRITE_ERROR (23): `out` stays empty and the
  // end entry carries failed_run true and error_code 23.
  if (code == CURLE_OK && buffer.GetDataLen() > 0) {
    out = Vek::CStringT<char>(buffer.GetData(), static_cast<int>(buffer.GetDataLen()));
  }
  Vek::WValue::Dict result;
  result.Set("failed_run", code != CURLE_OK).Set("error_code", static_cast<int>(code));
  AddPhaseEntry(source, ns_event_log::EventLogPhase_End, result);
  return out;
}

}  // namespace QV_webservice::httprequest
