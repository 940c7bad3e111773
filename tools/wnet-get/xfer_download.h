// wnet-get's downloads: a GET with -o FILE (or -O) goes through the module's file-transfer manager
// (IFileXferClient::DownloadUrl, "vorlus.class.IFileXferClient") the way the host application
// downloads files, with the progress bar fed by the download's progress calls.
//
// Main thread only (the host loop's): the manager's calls and callbacks all happen there.
#pragma once

#include <functional>
#include <string>

#include "get_options.h"

namespace host {
class MainLoop;
class ModuleHost;
}  // namespace host

namespace wnet_get {

// Downloads options.url into `target` and answers the exit code (download_outcome.h). `error`
// receives the one line of a failure; `progress_bar` whether the bar is drawn at all; with -v,
// `show_header` receives each response header line (name, value) to show.
int RunXferDownload(host::ModuleHost& module, host::MainLoop& loop, const GetOptions& options,
                    const std::string& target, bool progress_bar,
                    const std::function<void(const std::string&)>& error,
                    const std::function<void(const std::string&, const std::string&)>& show_header);

}  // namespace wnet_get
