#include "wbtls/curl.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "wbtls/har_provider.h"

namespace wbtls {

void Curl::Configure(CURL* easy, const std::string& url, const TLSConfig& config) {
  WBTLS_ROUTINE("Configure: configuring CURL object");
  config_ = config;
  if (config_.ServerName().empty()) config_.SetServerName(hostFromURL(url));
  listener_ = std::make_unique<VerifyListener>(config_, easy, &conn_info_, this);
  if (easy == nullptr) return;
  // libcurl's own checks stay on until the library's verifier takes over the verdict.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca_file = config_.CAFilePath();
  if (!ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Curl::sslCtxTrampoline);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
}

std::shared_ptr<VerifierError> Curl::GetLastError() const {
  if (last_error_) {
    WBTLS_ROUTINE("GetLastError: err: " + last_error_->Message() + " code: " + std::to_string(last_error_->Code()));
  } else {
    WBTLS_ROUTINE("GetLastError: err: <nullptr>");
  }
  return last_error_;
}

std::string Curl::hostFromURL(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::string();
  std::string host;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) host = part;
    curl_free(part);
  }
  curl_url_cleanup(handle);
  return host;
}

CURLcode Curl::sslCtxTrampoline(CURL*, void* ssl_ctx, void* data) {
  if (data == nullptr || ssl_ctx == nullptr) return CURLE_FAILED_INIT;
  return static_cast<Curl*>(data)->sslCtxFunction(static_cast<SSL_CTX*>(ssl_ctx));
}

CURLcode Curl::sslCtxFunction(SSL_CTX* ctx) {
  // A new connection of the request starts with a clean record.
  conn_info_ = ConnInfo();
  SSL_CTX_set_cert_verify_callback(ctx, &Curl::certVerifyTrampoline, this);
  return CURLE_OK;
}

int Curl::certVerifyTrampoline(X509_STORE_CTX* store_ctx, void* arg) {
  if (arg == nullptr) {
    WBTLS_LOG_ERROR_NO_CONFIG("no verifier found in SSL object, cannot continue");
    return 0;
  }
  return static_cast<Curl*>(arg)->certVerify(store_ctx);
}

int Curl::certVerify(X509_STORE_CTX* store_ctx) {
  // OpenSSL's own chain verification against the store libcurl loaded stays the verdict; the
  // host-name check follows in libcurl after the handshake.
  int ok = X509_verify_cert(store_ctx);
  int x509_error = X509_STORE_CTX_get_error(store_ctx);

  auto chain = CertificateChain::FromX509Stack(X509_STORE_CTX_get0_untrusted(store_ctx));
  if (chain.Ok()) {
    conn_info_.chain_ = chain.TakeValue();
  } else {
    WBTLS_ERROR("certVerify: failed to read server chain: " + chain.GetError()->Message());
  }
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr) {
    CurlHARProvider provider(&conn_info_, true);
    auto har = provider.Provide(ssl);
    if (har.Ok()) {
      conn_info_.SetStaple(har.Value().ocsp_staple);
      conn_info_.has_ocsp_staple_ = !har.Value().ocsp_staple.empty();
    }
  }
  if (ok == 1) {
    auto verified = CertificateChain::FromX509Stack(X509_STORE_CTX_get0_chain(store_ctx));
    if (verified.Ok()) conn_info_.SetChain(verified.Value());
  } else {
    auto error = ErrorFromX509VerifyCode(x509_error);
    conn_info_.error_message_ = error->Message();
    last_error_ = std::static_pointer_cast<VerifierError>(error);
    WBTLS_ERROR("certVerify: failed: domain: " + config_.ServerName() + " msg: " + error->Message());
  }
  if (listener_) listener_->OnVerifyComplete(ok == 1);
  return ok == 1 ? 1 : 0;
}

void Curl::VerifyListener::OnVerifyComplete(bool ok) {
  auto summary = info_->GetChain().ToLegacyString(config_.ServerName(), ok ? 0 : 60);
  if (summary.IsError()) {
    WBTLS_ERROR("OnVerifyComplete: failed to get legacy string format: " + summary.GetError()->Message());
    return;
  }
  (void)easy_;
  owner_->cert_summary_ = summary.TakeValue();
}

}  // namespace wbtls
