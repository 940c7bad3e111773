/*
 * Answers proxy queries from an automatic configuration: finds the PAC location, fetches its
 * script, runs it and turns the answer into servers. GetProxyForURL fills in whatever is still
 * lacking, so a first query may discover and download while later ones reuse the held URL and
 * text. SetPacScript, SetPacContent and the switches prepare that state beforehand. In DAL mode
 * GetPacUrl and GetPacContent prefer the non-empty values of a shared configuration object. Where
 * both locks are needed, url_lock_ is taken before content_lock_.
 */
#include "wNet/proxy/proxy_resolver_wininet.h"

#include <strings.h>

#include "ambit/log.h"
#include "veklib/clock.h"
#include "wNet/proxy/pac/ins_parser.h"
#include "wNet/proxy/pac/js_runner.h"
#include "wNet/proxy/pac/pac_download.h"
#include "wNet/proxy/pac/settings_readers.h"
#include "wNet/proxy/proxy_info_mode_legacy.h"
#include "wNet/proxy/proxy_resolve_telemetry.h"
#include "wNet/request/event_log_types.h"
#include "wNet/request/pac_file_download.h"
#include "wnetutils/url_mask.h"

namespace VorlProxy {

namespace {

// Elapsed time in the telemetry's unit (a 100-ns count divided by 1000) since `start_micros`.
int64_t ElapsedSince(int64_t start_micros) { return (Vek::clock::MonotonicMicros() - start_micros) * 10 / 1000; }

bool IsFileLocation(const std::string& location) {
  return location.size() >= 7 && strncasecmp(location.c_str(), "file://", 7) == 0;
}

bool EndsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Holds url_lock_ through discovery, download and run, so queries go one at a time and pac_url_
// cannot change midway. Once the arguments pass, `info` is DIRECT, and an error return leaves it
// so; servers are added only from a parsed answer.
int ProxyResolverWinINet::GetProxyForURL(ns_event_log::EventLogWithSource* source, const std::string& url,
                                         ProxyInfo* info, void* /*callback*/, void* /*request*/, void* /*net_log*/) {
  AddEvent(source, wNet::event_log::kProxyResolverRun, ns_event_log::EventLogPhase_None,
           Vek::WValue::Dict().Set("resolver_name", "WinINet"));
  if (info == nullptr || url.empty()) return kResolveNoAnswer;
  info->SetDirect();
  Vek::CAutoLock url_guard(url_lock_);
  proxy_env::instance().set_resolver(kEnvResolverWinINet);
  const std::string host = xqv::host_from_url(url);
  // A failed discovery leaves pac_url_ empty, so the next query tries again; a found URL is kept
  // and later queries skip this step.
  if (pac_url_.empty()) {
    xqv::download_t discovery;
    discovery.set_event_log(source);
    const int64_t start = Vek::clock::MonotonicMicros();
    std::string found;
    int rv = discovery.detect_autoproxy_url(found);
    if (rv != 0) {
      WLOG(2, "Cs4vB8nMq2Z", << "ProxyResolverWinINet::GetProxyForURL, Auto PAC, but no script_url, return:" << rv);
      return rv;
    }
    RecordLatency(kLatencyWpadDiscovery, ElapsedSince(start));
    pac_url_ = found;
    pac_url_discovered_ = true;
  }
  std::string answer;
  int rv = 0;
  if (IsFileLocation(pac_url_)) {
    // A configured file location may be read from disk, but one marked as discovered came from the
    // network and is refused.
    if (pac_url_discovered_) {
      WLOG(1, "Dt5wC9mNr3A", << "ProxyResolverWinINet::GetProxyForURL refuses a discovered file location");
      return xqv::kPacMalformed;
    }
    xqv::js_runner_t runner("");
    runner.set_event_log(source);
    rv = runner.run(url, host, pac_url_, answer);
  } else {
    std::string script = GetPacContent();
    if (script.empty()) {
      if (!disable_pac_curl_download_) {
        Vek::CStringT<char> fetched;
        // An empty result from curl is not an error: the check below then falls through to the
        // second downloader.
        QV_webservice::httprequest::DownloadPacFileByCurl(fetched, Vek::CStringT<char>(pac_url_.c_str()), source);
        if (!fetched.IsEmpty()) {
          StorePacContent(fetched.GetString());
          RefreshPacRecentCache();
        }
      }
      if (GetPacContent().empty()) {
        xqv::download_t download;
        download.set_event_log(source);
        const int64_t start = Vek::clock::MonotonicMicros();
        int dl = download.download(pac_url_, true);
        RecordLatency(kLatencyPacDownload, ElapsedSince(start));
        if (dl == 0) {
          // A download that succeeds without data ends the query here; the backup is tried only
          // after a failed one.
          if (download.data().empty()) return kResolveNoAnswer;
          StorePacContent(download.data());
          RefreshPacRecentCache();
        } else {
          RecordError(kProxyResolverErrorPacDownload, dl);
          if (use_backup_pac_) {
            std::string recent;
            {
              // The copy is made in a scope of its own because StorePacContent takes content_lock_
              // itself.
              Vek::CAutoLock guard(content_lock_);
              recent = m_pac_file_content_recent;
            }
            // The backup becomes the current script, so later queries run it without a new
            // download until the text is dropped or replaced. With no backup text the download's
            // error is returned below.
            StorePacContent(recent);
            AddEvent(source, wNet::event_log::kBackupPacUsed, ns_event_log::EventLogPhase_None, {});
            WLOG(2, "Eu6xD0nPs4B", << "ProxyResolverWinINet::GetProxyForURL, script_download failed, return:" << dl
                                    << " use cached url size:" << recent.size());
          }
          if (GetPacContent().empty()) return dl;
        }
      }
      script = GetPacContent();
    }
    if (script.empty()) return kResolveNoAnswer;
    if (EndsWith(pac_url_, ".ins")) {
      rv = xqv::ins_runner_t(script).run(url, host, answer);
    } else {
      xqv::js_runner_t runner(script);
      runner.set_event_log(source);
      const int64_t start = Vek::clock::MonotonicMicros();
      rv = runner.run(url, host, answer);
      RecordLatency(kLatencyPacRun, ElapsedSince(start));
    }
  }
  if (rv != 0) return rv;
  std::vector<xqv::proxy_entry_t> entries;
  // The runner yields only the answer text; an answer that does not parse returns its error and
  // adds no servers.
  rv = xqv::analyze_auto_config_group(answer, entries);
  if (rv == 0) AppendPacEntries(entries, *info);
  return rv;
}

// Shared text wins in DAL mode; when it is empty, the resolver's own copy is the fallback.
std::string ProxyResolverWinINet::GetPacContent() {
  Vek::CAutoLock guard(content_lock_);
  if (dal_mode_.load()) {
    std::string shared = QXProxy::qxProxyInfoModeImpl_legacy::instance().GetConfigMode()->GetPacContent();
    if (!shared.empty()) return shared;
  }
  return m_pac_file_content;
}

// Empty content is valid here: it drops the held script and marks the PAC as not cached. The
// backup copy is untouched, which is why callers with a good script also call
// RefreshPacRecentCache.
void ProxyResolverWinINet::StorePacContent(const std::string& content) {
  Vek::CAutoLock guard(content_lock_);
  if (dal_mode_.load()) QXProxy::qxProxyInfoModeImpl_legacy::instance().GetConfigMode()->SetPacContent(content);
  m_pac_file_content = content;
  proxy_env::instance().set_pac_cached(!content.empty());
}

// Empty text is ignored, so clearing the current script never wipes the last good one.
void ProxyResolverWinINet::RefreshPacRecentCache() {
  Vek::CAutoLock guard(content_lock_);
  if (m_pac_file_content.empty()) return;
  m_pac_file_content_recent = m_pac_file_content;
  WLOG(3, "Fv7yE1oQt5C", << "ProxyResolverWinINet::RefreshPacRecentCache, pac cache refreshed size:"
                          << m_pac_file_content_recent.size());
}

void ProxyResolverWinINet::SetPacContent(const std::string& content) {
  StorePacContent(content);
  RefreshPacRecentCache();
}

// The flag is atomic because GetPacContent and StorePacContent read it without requiring
// url_lock_.
void ProxyResolverWinINet::SetDALMode(bool on) {
  Vek::CAutoLock guard(url_lock_);
  dal_mode_.store(on);
}

// Waits for a running query to finish, since that query holds url_lock_; the new value applies
// from the next one.
void ProxyResolverWinINet::SetUseBackupPac(bool on) {
  Vek::CAutoLock guard(url_lock_);
  use_backup_pac_ = on;
}

void ProxyResolverWinINet::DisablePacCurlDownload(bool on) {
  Vek::CAutoLock guard(url_lock_);
  disable_pac_curl_download_ = on;
}

// Not a plain getter: in DAL mode a non-empty shared URL replaces pac_url_, hence the lock.
std::string ProxyResolverWinINet::GetPacUrl() {
  Vek::CAutoLock guard(url_lock_);
  if (dal_mode_.load()) {
    std::string shared = QXProxy::qxProxyInfoModeImpl_legacy::instance().GetConfigMode()->GetPacUrl();
    if (!shared.empty()) {
      pac_url_ = shared;
      pac_url_discovered_ = false;
    }
  }
  return pac_url_;
}

int ProxyResolverWinINet::SetPacScript(const std::string& url, bool need_cache_pac_file, int32_t browser_type) {
  WLOG(3, "Gw8zF2pRu6D", << "ProxyResolverWinINet::SetPacScript, url:" << wnetutils::MaskUrlForLog(url)
                          << " needCachePACFile:" << need_cache_pac_file << " browserType:" << browser_type);
  {
    Vek::CAutoLock url_guard(url_lock_);
    const size_t held = GetPacContent().size();
    // Auto-detection with a held script keeps the earlier URL. For example, an empty `url`,
    // caching on and 1200 bytes held leave pac_url_ as it was, sparing a new discovery.
    if (url.empty() && need_cache_pac_file && held != 0) {
      WLOG(3, "Hx9aG3qSv7E", << "pac_url_ preserved: auto-detect cache optimization, keeping "
                              << wnetutils::MaskUrlForLog(pac_url_) << " (content_size=" << held << ")");
    } else {
      if (url != pac_url_) {
        WLOG(3, "Iy0bH4rTw8F", << "pac_url_ changed from " << wnetutils::MaskUrlForLog(pac_url_) << " to "
                                << wnetutils::MaskUrlForLog(url));
      }
      pac_url_ = url;
      pac_url_discovered_ = false;
    }
    Vek::CAutoLock content_guard(content_lock_);
    // Without caching the call ends here, and an empty URL is left for the next GetProxyForURL to
    // discover. The recent copy stays available as the backup.
    if (!need_cache_pac_file) {
      WLOG(3, "Jz1cI5sUx9G", << "Clearing PAC content: size=" << m_pac_file_content.size());
      m_pac_file_content.clear();
      proxy_env::instance().set_pac_cached(false);
      return 0;
    }
    if (!m_pac_file_content.empty()) return 0;
  }
  // Both locks were released with the block above, so discovery does not hold up queries, and
  // GetPacUrl can take url_lock_ itself.
  if (GetPacUrl().empty()) {
    xqv::download_t discovery;
    ns_event_log::EventLogWithSource writer;
    bool has_source = false;
    {
      // Copying the log source keeps log_lock_ from being held through the discovery.
      Vek::CAutoLock guard(log_lock_);
      has_source = has_log_source_;
      if (has_source) writer = event_log_;
    }
    discovery.set_event_log(has_source ? &writer : nullptr);
    std::string found;
    int rv = discovery.detect_autoproxy_url(found);
    if (rv != 0) {
      WLOG(2, "Ka2dJ6tVy0H", << "ProxyResolverWinINet::SetPacScript, Auto PAC, but no script_url, return:" << rv);
      return rv;
    }
    Vek::CAutoLock guard(url_lock_);
    pac_url_ = found;
    pac_url_discovered_ = true;
    WLOG(3, "Lb3eK7uWz1I", << "Auto-detect found PAC URL: " << wnetutils::MaskUrlForLog(found));
  }
  if (dal_mode_.load()) QXProxy::qxProxyInfoModeImpl_legacy::instance().GetConfigMode()->SetPacUrl(GetPacUrl());
  return 0;
}

}  // namespace VorlProxy
