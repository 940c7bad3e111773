// Facts about the host and the machine that the library asks for, from the settings source:
//
//   "host.version"        text, the host application's version (default empty)
//   "host.domain_joined"  boolean, the machine is joined to a domain (default false)
//   "host.network_type"   text, the machine's network ("wifi", "ethernet", "cellular", ...; default empty)
//   "paths.records"       the request-record folder (default a private folder under $TMPDIR)
//
// Any thread may call.
#pragma once

#include "veklib/cstring.h"

namespace Vek {

CStringT<wchar_t> GetCurrentVersion();
bool IsDomainJoined();
// Fills `text` with the network text; answers 0 when there is one, -1 when it is unknown (text empty).
int GetNetworkType(CStringT<wchar_t>& text);
// The request-record folder as UTF-8 text ending in '/', so a file name can follow directly. The
// folder is created (mode 0700) when `create` is non-zero; empty when it cannot be.
CStringT<char> GetRecordFullPath(int create);
// The host's report folder (crash reports, memory logs, the upload history) as UTF-8 text without
// a trailing '/', from the settings key "paths.report_dir"; empty when the host names none.
CStringT<char> GetReportFullPath();

}  // namespace Vek
