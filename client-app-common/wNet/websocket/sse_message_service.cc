/*
 * Opens and cancels server-sent-event streams. RequestSseMessage puts the caller's listener into a
 * counted handler, makes an entity from it, has BuildSseRequest fill that entity and emits it
 * through the runner. When the request ends, the outcome is copied into the handler, whose
 * completion then tells the listener. The runner is a plain pointer that this class does not own,
 * and without one both calls do nothing.
 */
#include "wNet/websocket/sse_message_service.h"

#include <new>
#include <string_view>
#include <utility>

#include "ambit/log.h"
#include "settings/settings.h"
#include "veklib/utf8.h"
#include "wNet/client/client_faces.h"
#include "wNet/request/request_types.h"
#include "wnetutils/url_mask.h"
#include "wnetutils/vorl_crypto_util.h"
#include "wnetutils/vorl_url_utils.h"

namespace wNet {

namespace {

using QV_webservice::HttpRequestEntity;
using QV_webservice::wNetHttpRequestEntity;

// A query name is copied into the URL as it stands: one that holds a character that separates or
// ends URL parts (or a space or control character) would make the server read other parameters.
bool IsPlainQueryName(const Vek::CStringT<wchar_t>& name) {
  // Only values are encoded later, so the name has to be harmless as written.
  for (wchar_t c : name.view()) {
    if (c < 0x20 || c == 0x7f || c == L' ' || c == L'&' || c == L'=' || c == L'#' || c == L'?') return false;
  }
  return true;
}

// What the origin setting may hold: "localhost" or a name under it, of letters, digits, "-" and ".".
bool IsLocalhostName(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  constexpr std::string_view kLocalhost = "localhost";
  constexpr std::string_view kUnderLocalhost = ".localhost";
  // The suffix test includes the dot: "app.localhost" passes, while "notlocalhost" ends in
  // "localhost" but is refused.
  return host == kLocalhost ||
         (host.size() > kUnderLocalhost.size() && host.substr(host.size() - kUnderLocalhost.size()) == kUnderLocalhost);
}

Vek::CStringT<wchar_t> Wide(std::string_view utf8) { return Vek::CStringT<wchar_t>(Vek::Utf8ToWide(utf8)); }

}  // namespace

std::string SseMessageServiceImpl::ClientOrigin() {
  std::string host = platform::settings::GetString(kSseOriginHostSetting, kSseDefaultOriginHost);
  // A bad setting does not stop the stream; the default host takes its place. The check also keeps
  // slashes, colons and line breaks out of the two headers built from this text.
  if (!IsLocalhostName(host)) {
    WLOG(ambit::kLogWarning, "SseOrigBad1", << "[SseMessageServiceImpl::ClientOrigin] the setting "
                                            << kSseOriginHostSetting << " is not a lower-case localhost name; using "
                                            << kSseDefaultOriginHost);
    host = kSseDefaultOriginHost;
  }
  return "https://" + host;
}

int SseMessageServiceImpl::BuildSseRequest(wTssStreamRequestHandler* handler, HttpRequestEntity* entity,
                                           const QueryMap& query, const Customizer& customizer) {
  if (handler == nullptr || entity == nullptr) return 0;
  entity->method = wNetHttpRequestEntity::kMethodGet;
  Vek::CStringT<wchar_t> url = handler->url;
  if (url.IsEmpty()) return 0;

  // The crypto utility is needed only for a query, so a stream without one opens even when the
  // utility is missing.
  if (!query.empty()) {
    Vek::IVorlCryptoUtil* crypto = GetWNetCryptoUtil();
    if (crypto == nullptr) {
      WLOG(ambit::kLogError, "SseNoCrypto", << "[SseMessageServiceImpl::BuildSseRequest] no crypto utility");
      return 0;
    }
    const wchar_t* separator = url.view().find(L'?') == std::wstring_view::npos ? L"?" : L"&";
    for (const auto& [name, value] : query) {
      // Skipped before the separator is written, so an empty name leaves no stray "&".
      if (name.IsEmpty()) continue;
      if (!IsPlainQueryName(name)) {
        WLOG(ambit::kLogError, "SseQryName1",
             << "[SseMessageServiceImpl::BuildSseRequest] a query name holds a separator, blank or control "
                "character; the stream is not opened");
        // Parameters are added to a local copy, so a failure halfway leaves the entity's URL
        // unset.
        return 0;
      }
      std::string transformed;
      if (!crypto->PercentEncode(Vek::WideToUtf8(value.view()), transformed)) {
        WLOG(ambit::kLogError, "SseQryValue", << "[SseMessageServiceImpl::BuildSseRequest] a query value "
                                                 "could not be transformed");
        return 0;
      }
      url += separator;
      url += name;
      url += L"=";
      url += Wide(transformed);
      separator = L"&";
    }
  }

  entity->url = url;
  // A stream stays open as long as the server sends: it never counts as over time.
  entity->over_time_setting = 1;

  const Vek::CStringT<wchar_t> origin = Wide(ClientOrigin());
  entity->headers[L"Origin"] = origin;
  entity->headers[L"Referer"] = origin + L"/";
  entity->headers[L"Connection"] = L"keep-alive";
  entity->headers[L"Accept"] = L"text/event-stream";
  // The handler's own reference keeps the listener alive while the entity made from that handler
  // is in use.
  entity->sse_listener = handler->listener.get();

  // Runs after the fields are filled, so it can override them, and before the URL check, so the
  // check judges the URL as the customizer left it.
  if (customizer) customizer(entity);

  Vek::IVorlUrlUtils* urls = GetVorlUrlUtils();
  if (urls == nullptr) {
    WLOG(ambit::kLogError, "SseNoUrlUtl", << "[SseMessageServiceImpl::BuildSseRequest] no URL utility");
    return 0;
  }
  if (!entity->url.IsEmpty()) {
    const std::string text = Vek::WideToUtf8(entity->url.view());
    // An invalid URL is refused only when enforcement is on; otherwise it passes without a log
    // line.
    if (!urls->IsValidWebUrl(text) && entity->url_check.enforce != 0) {
      WLOG(ambit::kLogError, "SseBadUrl01", << "[SseMessageServiceImpl::BuildSseRequest] URL refused: "
                                               << urls->MaskUrlForLog(text));
      return 0;
    }
  }
  return 1;
}

bool SseMessageServiceImpl::RequestSseMessage(const Vek::CStringT<wchar_t>& url, Vek::CStringT<wchar_t>& requestId,
                                              xqv::ref_auto_ptr<ISSeServiceListener> listener,
                                              const QueryMap& query, const Customizer& customizer) {
  if (runner_ == nullptr || !listener) return false;

  // The completion keeps the listener until the stream's end and lets it go right after telling
  // it, so a second run (none is expected) finds nobody to tell.
  auto* handler = new (std::nothrow) SseStreamHandler([held = listener](wTssStreamRequestHandler* done) mutable {
    xqv::ref_auto_ptr<ISSeServiceListener> told = std::move(held);
    held.reset();
    if (told) told->OnSseStreamEnd(done->result, done->succeeded != 0, done->request_id);
  });
  if (handler == nullptr) return false;
  // Counts start at 0. Without this reference, releasing an entity that was never emitted could
  // destroy the handler before the Release below.
  handler->AddRef();
  handler->url = url;
  handler->listener = listener;

  bool emitted = false;
  auto* entity = new (std::nothrow) SseStreamEntity(handler, &wTssStream::OnResponse);
  if (entity != nullptr) {
    entity->AddRef();
    // The entity is emitted only if it was built. The local reference keeps it valid while its id
    // is read, whatever the runner has done with it by then.
    if (BuildSseRequest(handler, entity, query, customizer) != 0 && runner_->EmitRequest(entity) != 0) {
      requestId = entity->request_id;
      emitted = true;
    }
    entity->Release();
  }
  handler->Release();
  // The log shows the caller's URL in masked form, without the appended query values.
  if (!emitted) {
    WLOG(ambit::kLogWarning, "SseNotEmit1", << "[SseMessageServiceImpl::RequestSseMessage] the stream of "
                                               << wnetutils::MaskUrlForLog(Vek::WideToUtf8(url.view()))
                                               << " was not opened");
  }
  return emitted;
}

// Nothing is released here: the handler keeps the listener until the cancelled request ends and
// its completion runs.
void SseMessageServiceImpl::CancelSseMessage(const Vek::CStringT<wchar_t>& requestId) {
  if (runner_ == nullptr) return;
  runner_->CancelRequest(requestId, FS_CancelReason_Default, 0);
}

}  // namespace wNet
