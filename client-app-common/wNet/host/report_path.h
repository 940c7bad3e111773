// The host's report folder (where crash reports, memory logs and the upload history live).
//
// The host names it in the settings source under "paths.report_dir"; empty when it does not.
// Any thread.
#pragma once

#include <string>

namespace wNet::host {

// The report folder without a trailing "/", or an empty text when the host names none.
std::string GetReportFullPath();

}  // namespace wNet::host
