// The commuter engine's own proxy choice for a transfer handle: the proxy list of the handle's URL
// from the process's proxy provider, the next proxy when one fails, the proxy-authentication
// retry with the strongest scheme the proxy offers, the provider's credential store before the
// handle is parked until new credentials arrive, and the switch to another proxy route for a
// redirect.
//
// Who chooses: a handle of a session without kSessionNoEngineProxy and of a kind other than 9
// chooses its proxy when its callbacks are installed (`apply_proxy`), and its failures go through
// `auth_retry`. For all other handles (every download and upload the request engine adds) the
// request's own proxy settings stay, `auth_retry` answers "no retry" and the sink decides; such a
// handle gets a proxy only when `check_redirect` switched it to another route.
//
// The operations are members of `commuter_curlhandle` (commuter_handle.h); the state they keep is
// `commuter_proxy_state`. It lives with the handle and survives re-adds to the multi handle: the
// list is fetched once (until the provider's answer is final) and consumed from the front.
//
// The proxy provider is reached through `commuter_proxy_source`; the process's provider is the
// default, tests may put another in its place.
//
// Threads: the curl thread (the state belongs to one handle). `commuter_set_proxy_source` from any
// thread.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "veklib/sensitive_string.h"
#include "wNet/proxy/proxy_host.h"

namespace commuter {

// Proxy-authentication states of a handle.
inline constexpr int kProxyAuthNone = 0;
inline constexpr int kProxyAuthNextProxy = 1;     // take the next proxy of the list
inline constexpr int kProxyAuthOfferedScheme = 2;  // retry with the scheme the proxy offered
inline constexpr int kProxyAuthAskStore = 3;       // ask the provider's credential store
// HTTP statuses that ask for credentials (403 only with a challenge).
inline constexpr int kHttpUnauthorized = 401;
inline constexpr int kHttpForbidden = 403;
inline constexpr int kHttpProxyAuthRequired = 407;
// From this call of auth_retry on a handle, the answer is always "no retry".
inline constexpr uint16_t kProxyAuthMaxAttempts = 8;
// The setting naming the identity provider whose bearer challenges are not proxy-credential
// requests (empty: none is).
inline constexpr const char* kIdentityProviderSetting = "request.identity_provider_prefix";

// The proxy provider as the engine uses it. Answers are ProxyResult values (0 go direct, 1
// listed, 2 pending).
class commuter_proxy_source {
 public:
  virtual ~commuter_proxy_source() = default;
  // Appends the proxies to try for `url`, in order.
  virtual int proxies_for(const std::string& url, std::vector<Vek::ProxyHost_s>& list) = 0;
  // Stored credentials for a proxy; used when the answer is not 0.
  virtual int stored_credentials(int type, const std::string& host, unsigned port, Vek::CSensitiveStringT<char>& user,
                                 Vek::CSensitiveStringT<char>& password) = 0;
  // The proxy refused these credentials.
  virtual int credentials_refused(int type, const std::string& host, unsigned port,
                                  const Vek::CSensitiveStringT<char>& user,
                                  const Vek::CSensitiveStringT<char>& password) = 0;
};

// The source handles ask (the process's proxy provider unless replaced). Any thread.
commuter_proxy_source& commuter_current_proxy_source();
// Replaces the source (null: the process's proxy provider again). The caller keeps `source` alive
// while handles may ask it.
void commuter_set_proxy_source(commuter_proxy_source* source);

// The strongest scheme of a libcurl CURLAUTH mask, Negotiate left out, in the order NTLM_WB,
// DIGEST_IE, NTLM, DIGEST, BASIC; 0 when none of them is offered.
unsigned long commuter_strongest_proxy_scheme(unsigned long offer);

// The proxy state of one transfer handle. Credentials are sensitive strings, never logged.
struct commuter_proxy_state {
  bool resolved = false;  // the provider gave a final answer for the handle's URL
  int result = 0;         // 0 go direct, 1 a list was found, 2 the answer is still pending
  std::vector<Vek::ProxyHost_s> list;  // the first entry is the one in use
  unsigned long auth_mask = CURLAUTH_ANY;
  int auth_state = kProxyAuthNone;
  uint16_t attempts = 0;  // calls of auth_retry
  // The proxy in use.
  int type = 0;
  std::string host;
  unsigned port = 0;
  Vek::CSensitiveStringT<char> user;
  Vek::CSensitiveStringT<char> password;
};

}  // namespace commuter
