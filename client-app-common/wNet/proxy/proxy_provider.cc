#include "wNet/proxy/proxy_provider.h"

#include <string>

#include "ambit/log.h"
#include "settings/settings.h"
#include "veklib/utf8.h"
#include "vorltask/qxt_manager.h"
#include "vorltask/runner_names.h"
#include "vorltask/task.h"
#include "veklib/secure_wipe.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/request/curl_request.h"
#include "wNet/request/event_log_types.h"
#include "wNet/request/url_helpers.h"

namespace VorlProxy {

namespace {

ProxyType TypeForScheme(ProxyServer::Scheme scheme) {
  switch (scheme) {
    case ProxyServer::SCHEME_HTTP:
      return ProxyType_Http;
    case ProxyServer::SCHEME_SOCKS4:
      return ProxyType_Socks4;
    case ProxyServer::SCHEME_SOCKS5:
      return ProxyType_Socks5;
    case ProxyServer::SCHEME_HTTPS:
      return ProxyType_Https;
    default:
      return ProxyType_Direct;
  }
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The URL-encoding of `text`, or the text itself when encoding fails.
Vek::CSensitiveStringT<char> EncodedOrRaw(const Vek::CSensitiveStringT<char>& text) {
  Vek::CSensitiveStringT<char> encoded;
  if (QV_webservice::httprequest::CQVCUrlRequest::UrlEncode_s(text, encoded) == 0) return text;
  return encoded;
}

}  // namespace

ProxyProvider& ProxyProvider::GetInstance() {
  static ProxyProvider* instance = new ProxyProvider();  // lives for the process
  return *instance;
}

void ProxyProvider::SetSink(IProxyProviderSink* sink) {
  Vek::CAutoLock guard(lock_);
  sink_ = sink;
}

IProxyProviderSink* ProxyProvider::GetSink() {
  Vek::CAutoLock guard(lock_);
  return sink_;
}

bool ProxyProvider::ResolveFromSettings(const Vek::CStringT<char>& url, ProxyInfo& info) {
  const char* key = StartsWithNoCase(url.view(), "https://") ? kStopgapHttpsKey : kStopgapHttpKey;
  const std::string text = platform::settings::GetString(key);
  if (text.empty()) return false;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t end = rest.find(';');
    const std::string_view item = rest.substr(0, end);
    ProxyServer server = ProxyServer::FromPacString(item);
    if (server.is_valid()) {
      info.AddServer(server);
    } else if (!TrimBlanks(item).empty()) {
      WLOG(2, "Pp2kRv8NsT4", << "proxy answer item is not understood and skipped");
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return true;
}

int ProxyProvider::IsProxyDetectComplete() {
  return platform::settings::Has(kStopgapHttpKey) || platform::settings::Has(kStopgapHttpsKey) ? 1 : 0;
}

ProxyResult ProxyProvider::GetProxyForURL(const Vek::CStringT<char>& url, std::vector<Vek::ProxyHost_s>& list,
                                          ns_event_log::EventLogWithSource* eventLog, int /*force*/) {
  ProxyInfo info;
  if (!ResolveFromSettings(url, info)) return ProxyResult_NoProxy;
  if (eventLog != nullptr) {
    Vek::WValue::Dict params;
    params.Set("host", QV_webservice::httprequest::MakeSchemeHostUrl(url).str());
    eventLog->AddEntry(wNet::event_log::kProxyQuery, wNet::event_log::kProxyQuerySubSource, ns_event_log::EventLogPhase_Begin, params);
  }
  const size_t before = list.size();
  bool directKept = false;
  bool first = true;
  for (const ProxyServer& server : info.servers()) {
    Vek::ProxyHost_s entry;
    entry.type = TypeForScheme(server.scheme());
    entry.host = server.host_port_pair().host();
    entry.port = server.host_port_pair().port();
    entry.user = server.user_name();
    entry.password = server.user_password();
    Vek::CSensitiveStringT<char> storedUser;
    Vek::CSensitiveStringT<char> storedPassword;
    int usable = 1;
    if (auth_store_.Lookup(entry.host.view(), entry.port, storedUser, storedPassword, usable) != 0) {
      entry.user = storedUser;
      entry.password = storedPassword;
    } else if (!entry.user.IsEmpty()) {
      auth_store_.Add(entry.type, entry.host.view(), entry.port, entry.user, entry.password);
    }
    const bool isFirst = first;
    first = false;
    if (entry.type == ProxyType_Direct) {
      if (isFirst) continue;
      directKept = true;
    }
    entry.user = EncodedOrRaw(entry.user);
    entry.password = EncodedOrRaw(entry.password);
    if (usable != 0) list.push_back(std::move(entry));
  }
  if (list.size() == before) return ProxyResult_NoProxy;
  if (!directKept) list.push_back(Vek::ProxyHost_s());
  return ProxyResult_Listed;
}

ProxyResult ProxyProvider::GetAuthInfo(ProxyType /*type*/, const Vek::CStringT<char>& host, unsigned port,
                                       Vek::CSensitiveStringT<char>& user, Vek::CSensitiveStringT<char>& password) {
  Vek::CSensitiveStringT<char> storedUser;
  Vek::CSensitiveStringT<char> storedPassword;
  int usable = 1;
  const int found = auth_store_.Lookup(host.view(), port, storedUser, storedPassword, usable);
  user.Empty();
  password.Empty();
  if (found != 0) {
    // An encoding that fails leaves the output empty.
    if (QV_webservice::httprequest::CQVCUrlRequest::UrlEncode_s(storedUser, user) == 0) user.Empty();
    if (QV_webservice::httprequest::CQVCUrlRequest::UrlEncode_s(storedPassword, password) == 0) password.Empty();
  }
  return found != 0 && usable != 0 ? ProxyResult_Listed : ProxyResult_NoProxy;
}

ProxyResult ProxyProvider::ProxyAuthFailed(ProxyType /*type*/, const Vek::CStringT<char>& host, unsigned port,
                                           const Vek::CSensitiveStringT<char>& user,
                                           const Vek::CSensitiveStringT<char>& password) {
  WLOG(3, "Pp7wNc3HqB5", << "ProxyAuthFailed, host.GetCData() = " << ambit::Pii(host) << ", port = " << port);
  if (auth_store_.MarkFailed(host.view(), port, user, password) == 1) return ProxyResult_Listed;
  if (GetSink() == nullptr) return ProxyResult_NoProxy;
  const Vek::CStringT<wchar_t> wideHost(Vek::Utf8ToWide(host.view()));
  auto prompt = [this, wideHost, port]() {
    if (IProxyProviderSink* sink = GetSink()) sink->PromptProxyCredentials(wideHost, port, Vek::CStringT<wchar_t>());
  };
  bool posted = false;
  if (vorltask::IQXTManager* manager = vorltask::GetQXTManager()) {
    vorltask::TaskAttr attr;
    attr.name = wNet::MakeTaskLocation(__FILE__, __LINE__, "PromptProxyCredentials");
    std::shared_ptr<vorltask::ITask> task = vorltask::CreateVorlTask(std::move(attr), prompt);
    posted = task != nullptr && manager->PostTask(vorltask::kMainThreadRunner, task);
  }
  if (!posted) prompt();
  return ProxyResult_NoProxy;
}

void ProxyProvider::UserInputUsernamePasswordForProxy(const Vek::CStringT<wchar_t>& host, unsigned port,
                                                      const Vek::CStringT<wchar_t>& user,
                                                      const Vek::CSensitiveStringT<wchar_t>& password, int cancelled) {
  const std::string narrowHost = Vek::WideToUtf8(host.view());
  WLOG(3, "Pp4gLs9XdM1", << "UserInputUsernamePasswordForProxy " << ambit::Pii(narrowHost) << ":" << port
                         << " cancelled " << cancelled);
  if (cancelled != 0) return;
  Vek::CSensitiveStringT<char> narrowUser(std::string_view(Vek::WideToUtf8(user.view())));
  std::string narrowPassword = Vek::WideToUtf8(password.view());
  Vek::CSensitiveStringT<char> sensitivePassword{std::string_view(narrowPassword)};
  Vek::SecureWipe(narrowPassword.data(), narrowPassword.size());
  auth_store_.Add(ProxyType_Http, narrowHost, port, narrowUser, sensitivePassword);
}

void ProxyProvider::ClearAuthInfo() { auth_store_.Clear(); }

}  // namespace VorlProxy

namespace VorlProxy {

void ProxyProvider::AfterInit(IProxyProviderSink* sink, int value) {
  (void)value;
  SetSink(sink);
}

void ProxyProvider::BeforeTerm() { SetSink(nullptr); }

void ProxyProvider::UpdateLogSource(const ns_event_log::EventLogSource& source) {
  Vek::CAutoLock guard(lock_);
  log_source_ = source;
}

void ProxyProvider::InitPreDetectHosts(const std::vector<Vek::CStringT<char>>& hosts) {
  Vek::CAutoLock guard(lock_);
  pre_detect_hosts_ = hosts;
}

std::vector<Vek::CStringT<char>> ProxyProvider::PreDetectHosts() {
  Vek::CAutoLock guard(lock_);
  return pre_detect_hosts_;
}

void ProxyProvider::StartDetect(int value) { (void)value; }

void ProxyProvider::ResetProxyDetect(int fresh, int value) {
  (void)fresh;
  (void)value;
  Vek::CAutoLock guard(lock_);
  ++reset_count_;
}

void ProxyProvider::ClearHostCache() {}

int ProxyProvider::ResetCount() {
  Vek::CAutoLock guard(lock_);
  return reset_count_;
}

}  // namespace VorlProxy
