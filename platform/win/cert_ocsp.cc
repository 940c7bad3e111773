/*
 * Asks a certificate's OCSP responder for its status and judges the answer, over one small http
 * exchange. FetchOcspResponse finds the address through AiaUri, encodes a request and posts it
 * through Exchange; HttpGet takes the same path without a body. CheckOcspResponse works only on
 * bytes already in hand, so stapled and fetched responses are judged alike. Deadlines are points
 * in time, so several calls can share one budget.
 */
#include "win/cert_ocsp.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include <memory>

namespace platform::wincert {
namespace {

// Largest answer read from a responder or CA-issuers address.
constexpr size_t kMaxFetchBytes = 1 << 20;
// Clock skew allowed on this-update and next-update.
constexpr long kValiditySkewSeconds = 300;
// Given to OCSP_check_validity as the age limit, where a negative value leaves the age of
// this-update unlimited.
constexpr long kNoMaxAge = -1;

// libcurl calls this for each piece received, and a return other than n fails the transfer. An
// oversized body is therefore dropped whole, not cut: with 1,000,000 bytes held, a piece of 60,000
// would pass 1,048,576 and is refused.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  size_t n = size * count;
  if (out->size() + n > kMaxFetchBytes) return 0;  // aborts the transfer
  out->append(data, n);
  return n;
}

// Rounds down to whole milliseconds, so 0.9 ms left already counts as none.
long RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<long>(left.count()) : 0;
}

// One http exchange; the body on a 2xx answer, empty otherwise.
std::string Exchange(const std::string& url, const std::string* post_body,
                     std::chrono::steady_clock::time_point deadline) {
  long remaining = RemainingMs(deadline);
  // Zero must stop here, because libcurl reads a time-out of 0 as no limit. The scheme test is a
  // case-sensitive prefix match, so an https address gives an empty result.
  if (remaining <= 0 || url.rfind("http://", 0) != 0) return "";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return "";
  std::string body;
  curl_slist* headers = nullptr;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, remaining);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  if (post_body != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/ocsp-request");
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer, so the body must outlive the perform call. The size is set
    // separately because DER may contain zero bytes, where a string length would end.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
  }
  CURLcode rc = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // The transfer uses the header list until it ends, so it is freed only now; for a GET it is
  // null, which is accepted.
  curl_slist_free_all(headers);
  // libcurl does not follow redirects by default, so a 301 ends here as a failure too.
  if (rc != CURLE_OK || status < 200 || status >= 300) return "";
  return body;
}

}  // namespace

std::string AiaUri(X509* cert, int method_nid) {
  std::string uri;
  auto* aia = static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr));
  for (int i = 0; aia != nullptr && i < sk_ACCESS_DESCRIPTION_num(aia) && uri.empty(); ++i) {
    ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
    // The type must be tested before the union is read, since the URI member is valid only for
    // GEN_URI.
    if (OBJ_obj2nid(ad->method) != method_nid || ad->location->type != GEN_URI) continue;
    const ASN1_IA5STRING* text = ad->location->d.uniformResourceIdentifier;
    uri.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)), static_cast<size_t>(ASN1_STRING_length(text)));
  }
  AUTHORITY_INFO_ACCESS_free(aia);
  ERR_clear_error();
  return uri;
}

std::string HttpGet(const std::string& url, std::chrono::steady_clock::time_point deadline) {
  return Exchange(url, nullptr, deadline);
}

std::string FetchOcspResponse(X509* cert, X509* issuer, std::chrono::steady_clock::time_point deadline) {
  std::string url = AiaUri(cert, NID_ad_OCSP);
  if (url.empty()) return "";
  std::unique_ptr<OCSP_REQUEST, decltype(&OCSP_REQUEST_free)> request(OCSP_REQUEST_new(), OCSP_REQUEST_free);
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), cert, issuer);
  // The request owns the id only once it has been added, so the failure branch frees it by hand.
  if (!request || id == nullptr || OCSP_request_add0_id(request.get(), id) == nullptr) {
    OCSP_CERTID_free(id);
    ERR_clear_error();
    return "";
  }
  int size = i2d_OCSP_REQUEST(request.get(), nullptr);
  if (size <= 0) return "";
  std::string der(static_cast<size_t>(size), '\0');
  // i2d moves the pointer it is given past the bytes written, hence a separate variable.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_OCSP_REQUEST(request.get(), &out);
  return Exchange(url, &der, deadline);
}

OcspVerdict CheckOcspResponse(const std::string& response, X509* cert, X509* issuer, STACK_OF(X509) * chain,
                              X509_STORE* store) {
  const auto* p = reinterpret_cast<const unsigned char*>(response.data());
  std::unique_ptr<OCSP_RESPONSE, decltype(&OCSP_RESPONSE_free)> parsed(
      d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(response.size())), OCSP_RESPONSE_free);
  OcspVerdict verdict = OcspVerdict::kUnusable;
  if (parsed && OCSP_response_status(parsed.get()) == OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    std::unique_ptr<OCSP_BASICRESP, decltype(&OCSP_BASICRESP_free)> basic(OCSP_response_get1_basic(parsed.get()),
                                                                           OCSP_BASICRESP_free);
    // The result can also be negative on an error, so it is compared with 1 and not used as a
    // truth value.
    if (basic && OCSP_basic_verify(basic.get(), chain, store, OCSP_TRUSTOTHER) == 1) {
      // An entry matches only an id made with the same hash. Our own request uses SHA-1, but a
      // stapled response may use SHA-256.
      for (const EVP_MD* md : {EVP_sha1(), EVP_sha256()}) {
        std::unique_ptr<OCSP_CERTID, decltype(&OCSP_CERTID_free)> id(OCSP_cert_to_id(md, cert, issuer),
                                                                     OCSP_CERTID_free);
        int status = -1;
        int reason = 0;
        ASN1_GENERALIZEDTIME* revoked_at = nullptr;
        ASN1_GENERALIZEDTIME* this_update = nullptr;
        ASN1_GENERALIZEDTIME* next_update = nullptr;
        if (!id || OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revoked_at, &this_update,
                                         &next_update) != 1) {
          continue;
        }
        // With 300 seconds of skew, a next-update of 12:00 is accepted until 12:05. Outside the
        // window the verdict stays kUnusable, whatever the status says.
        if (OCSP_check_validity(this_update, next_update, kValiditySkewSeconds, kNoMaxAge) == 1) {
          verdict = (status == V_OCSP_CERTSTATUS_GOOD && revoked_at == nullptr) ? OcspVerdict::kGood
                                                                                 : OcspVerdict::kRevoked;
        }
        // The first hash that finds an entry decides, even if that entry is out of date.
        break;
      }
    }
  }
  ERR_clear_error();
  return verdict;
}

}  // namespace platform::wincert
