// A one-shot synchronous download of a PAC script over plain HTTP (the proxy resolvers fetch
// scripts with it when the system's own download is not used).
//
// Runs on the caller's thread and blocks it for at most 30 seconds. Any thread.
#pragma once

#include "veklib/cstring.h"
#include "veklib/event_log.h"
#include "wNet/wnet_export.h"

namespace QV_webservice::httprequest {

// Scripts larger than this are not taken.
inline constexpr long kMaxPacScriptBytes = 16 * 1024 * 1024;

// Fetches `url` into `out` (emptied first) and answers `out`. Only http URLs are fetched: an empty
// URL, an https URL (the resolvers fetch those themselves) or any other scheme gives an empty text.
// With a source, event-log entry 47 is written before (phase 1, "downloader": "curl") and after
// (phase 3, "failed_run" and the libcurl result as "error_code").
WNET_EXPORT Vek::CStringT<char>& DownloadPacFileByCurl(Vek::CStringT<char>& out, const Vek::CStringT<char>& url,
                                                      ns_event_log::EventLogWithSource* source);

}  // namespace QV_webservice::httprequest
