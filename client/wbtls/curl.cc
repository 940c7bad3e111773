/*
 * Connects one easy handle to the verifier in three stages. Configure fixes the settings and
 * registers the hook; the hook resets the record and sets up the verifier on the new SSL context;
 * the listener then reacts to the outcome by restricting reuse and storing a summary. The
 * verifier, the listener and the HAR provider are all given the same `conn_info_`, so its address
 * has to stay valid while they use it.
 */
#include "wbtls/curl.h"

#include <openssl/ssl.h>

#include "wbtls/har_provider.h"

namespace wbtls {
namespace {

// libcurl's result for a context the verifier could not prepare.
constexpr CURLcode kSetupFailed = CURLE_FAILED_INIT;
// The summary's error code after a failed verification (libcurl's peer-verification failure).
constexpr int32_t kSummaryFailureCode = CURLE_PEER_FAILED_VERIFICATION;

}  // namespace

void Curl::Configure(CURL* easy, const std::string& url, const TLSConfig& config) {
  WBTLS_ROUTINE("Configure: configuring CURL object");
  config_ = config;
  // The server name must be settled before the listener is built, since the listener takes its own
  // copy of the configuration and later passes that name to the summary.
  if (config_.ServerName().empty()) config_.SetServerName(hostFromURL(url));
  listener_ = std::make_unique<VerifyListener>(config_, easy, &conn_info_, this);
  // Without a handle the configuration and listener still exist, but no hook is installed.
  if (easy == nullptr) return;
  // The library's verifier decides; libcurl neither verifies nor loads a CA file.
  (void)curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
  (void)curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  (void)curl_easy_setopt(easy, CURLOPT_SSL_VERIFYSTATUS, 0L);
  (void)curl_easy_setopt(easy, CURLOPT_CERTINFO, 0L);
  (void)curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  (void)curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  (void)curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Curl::sslCtxTrampoline);
  (void)curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
}

std::shared_ptr<VerifierError> Curl::GetLastError() const {
  auto error = verifier_.GetLastError();
  if (error) {
    WBTLS_ROUTINE("GetLastError: err: " + error->Message() + " code: " + std::to_string(error->Code()));
  } else {
    WBTLS_ROUTINE("GetLastError: err: <nullptr>");
  }
  return error;
}

std::string Curl::hostFromURL(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::string();
  std::string host;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) host = part;
    // The part was allocated by libcurl and must be released with curl_free after `host` has
    // copied it; a null pointer is accepted.
    curl_free(part);
  }
  curl_url_cleanup(handle);
  return host;
}

// libcurl calls a plain function, so the object travels as the hook's data pointer. Any result
// other than CURLE_OK makes libcurl abandon the connection.
CURLcode Curl::sslCtxTrampoline(CURL*, void* ssl_ctx, void* data) {
  if (data == nullptr || ssl_ctx == nullptr) return kSetupFailed;
  return static_cast<Curl*>(data)->sslCtxFunction(static_cast<SSL_CTX*>(ssl_ctx));
}

CURLcode Curl::sslCtxFunction(SSL_CTX* ctx) {
  // libcurl keeps its own reference to the context; this extra one is for the wrapper created
  // next.
  SSL_CTX_up_ref(ctx);
  SSL_CTX_Ptr handle = WrapSSLCtx(ctx);
  // A new connection of the request starts with a clean record.
  conn_info_ = ConnInfo();
  auto setup = verifier_.Setup(handle, config_, &conn_info_, std::make_unique<CurlHARProvider>(&conn_info_, true),
                               listener_.get());
  if (setup.IsError()) {
    WBTLS_ERROR("sslCtxFunction: failed to setup verifier: " + setup.GetError()->Message());
    return kSetupFailed;
  }
  return CURLE_OK;
}

void Curl::VerifyListener::OnVerifyComplete(bool ok) {
  // This runs before the summary is built, so a summary that fails cannot leave a weakly accepted
  // connection open to reuse.
  if (ok && owner_->verifier_.LastAcceptance() == Acceptance::Weaker && easy_ != nullptr) {
    WBTLS_WARNING("OnVerifyComplete: connection accepted without full verification, not kept for reuse");
    (void)curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
  }
  // The summary is built for failed verifications too, with libcurl's peer-verification code in
  // place of 0.
  auto summary = info_->GetChain().ToLegacyString(config_.ServerName(), ok ? 0 : kSummaryFailureCode);
  if (summary.IsError()) {
    WBTLS_ERROR("OnVerifyComplete: failed to get legacy string format: " + summary.GetError()->Message());
    return;
  }
  owner_->cert_summary_ = summary.TakeValue();
}

}  // namespace wbtls
