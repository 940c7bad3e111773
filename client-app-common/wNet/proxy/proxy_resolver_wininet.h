// `VorlProxy::ProxyResolverWinINet`: the resolver that does the PAC work itself. It finds the PAC
// URL by WPAD discovery when none is configured, downloads the script (through libcurl when allowed
// for http, else through the WinINet stand-in), keeps the current script text and the last good one
// as a backup, and runs the script or an enterprise .ins file for each URL.
//
// Thread-safe: the URL lock is held through a whole resolution (discovery, download and run) and
// for URL changes; the content lock guards the two script texts and is taken inside the URL lock.
#pragma once

#include <atomic>
#include <string>

#include "wNet/proxy/proxy_resolver.h"

namespace VorlProxy {

class ProxyResolverWinINet : public ProxyResolver {
 public:
  ProxyResolverWinINet() = default;

  int GetProxyForURL(ns_event_log::EventLogWithSource* source, const std::string& url, ProxyInfo* info, void* callback,
                     void* request, void* net_log) override;
  std::string GetPacContent() override;
  void SetPacContent(const std::string& content) override;
  void SetDALMode(bool on) override;
  void SetUseBackupPac(bool on) override;
  void DisablePacCurlDownload(bool on) override;
  // Stores the PAC URL (a "file://" location from it is read as a local file). With
  // `need_cache_pac_file` a held script is kept; without it the script text is dropped.
  int SetPacScript(const std::string& url, bool need_cache_pac_file, int32_t browser_type) override;

  // The PAC URL in use.
  std::string GetPacUrl();

 private:
  void StorePacContent(const std::string& content);
  void RefreshPacRecentCache();

  Vek::CCritical url_lock_;
  Vek::CCritical content_lock_;
  std::string pac_url_;             // under url_lock_
  bool pac_url_discovered_ = false; // pac_url_ came from WPAD discovery: never read as a file
  std::string m_pac_file_content;   // under content_lock_
  std::string m_pac_file_content_recent;
  bool use_backup_pac_ = false;           // under url_lock_
  bool disable_pac_curl_download_ = true; // under url_lock_
  std::atomic<bool> dal_mode_{false};     // written under url_lock_
};

}  // namespace VorlProxy
