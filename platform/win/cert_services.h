// Windows certificate services (the crypt32 calls the TLS library's system verifier makes), on
// OpenSSL.
//
// - Stores are in-memory lists of certificate contexts; a context keeps its DER bytes and its
//   properties (only the OCSP-response property 70 is read by anything).
// - CertGetCertificateChain builds the chain with X509_verify_cert against the system store of the
//   trust location: the file named by the setting "tls.ca_file" when set, else the folder
//   /etc/ssl/certs. That store is built once per location and shared read-only. Where the first
//   chain fails, each certificate of the additional store it took is left out in turn (another
//   issuer candidate, such as a CA cross-signed by a trusted root) before the failure stands. It
//   checks at OpenSSL's TLS security level (weak keys and SHA-1 signatures are refused), fetches a missing
//   issuer from the CA-issuers address over http, and checks revocation over OCSP as the flags
//   say: the stapled response of property 70, else the responder (never with
//   CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY, as there is no response cache). Fetches and queries of
//   one call share its URL-retrieval time-out. OCSP answers count only once their signature and
//   validity are established; "unknown" counts as revoked. Only the end certificate, and
//   intermediates that name a responder, are checked for revocation.
// - CertVerifyCertificateChainPolicy (SSL policy) reports one status, by precedence: bad signature,
//   revoked, untrusted root, partial chain, time, usage, revocation offline, no revocation check;
//   then the server name (a wildcard matches only as the whole leftmost label).
// - Failures set the per-thread last error of win_error.h; GetSystemTime* read the platform clock.
//
// Thread-safety: every function may be called from any thread; a store, context or chain context
// is used by one thread at a time (its owner's), except for reference counting, which is atomic.
#pragma once

#include <cstdint>

#include "win/win_error.h"  // GetLastError, SetLastError

using DWORD = uint32_t;
using WORD = uint16_t;
using BYTE = uint8_t;
using BOOL = int;
using LONG = int32_t;
using LPCSTR = const char*;
using LPSTR = char*;
using HRESULT = int32_t;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

struct CRYPT_DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};

struct CertStoreImpl;
using HCERTSTORE = CertStoreImpl*;
using HCERTCHAINENGINE = void*;

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  void* pCertInfo;  // always null here
  HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CERT_TRUST_STATUS {
  DWORD dwErrorStatus;
  DWORD dwInfoStatus;
};

struct CERT_CHAIN_ELEMENT {
  DWORD cbSize;
  PCCERT_CONTEXT pCertContext;
  CERT_TRUST_STATUS TrustStatus;
};
using PCERT_CHAIN_ELEMENT = CERT_CHAIN_ELEMENT*;

struct CERT_SIMPLE_CHAIN {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cElement;
  PCERT_CHAIN_ELEMENT* rgpElement;
};
using PCERT_SIMPLE_CHAIN = CERT_SIMPLE_CHAIN*;

struct CERT_CHAIN_CONTEXT {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cChain;
  PCERT_SIMPLE_CHAIN* rgpChain;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

struct CERT_ENHKEY_USAGE {
  DWORD cUsageIdentifier;
  LPSTR* rgpszUsageIdentifier;
};

struct CERT_USAGE_MATCH {
  DWORD dwType;
  CERT_ENHKEY_USAGE Usage;
};

struct CERT_CHAIN_PARA {
  DWORD cbSize;
  CERT_USAGE_MATCH RequestedUsage;
  CERT_USAGE_MATCH RequestedIssuancePolicy;
  DWORD dwUrlRetrievalTimeout;  // ms; 0: the default of 15000 ms
  BOOL fCheckRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
  FILETIME* pftCacheResync;
};

struct SSL_EXTRA_CERT_CHAIN_POLICY_PARA {
  DWORD cbSize;
  DWORD dwAuthType;
  DWORD fdwChecks;
  wchar_t* pwszServerName;
};

struct CERT_CHAIN_POLICY_PARA {
  DWORD cbSize;
  DWORD dwFlags;
  void* pvExtraPolicyPara;
};

struct CERT_CHAIN_POLICY_STATUS {
  DWORD cbSize;
  DWORD dwError;
  LONG lChainIndex;
  LONG lElementIndex;
  void* pvExtraPolicyStatus;
};

// Store providers, store and add flags.
inline const LPCSTR CERT_STORE_PROV_MEMORY = reinterpret_cast<LPCSTR>(2);
inline constexpr DWORD CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG = 0x4;
inline constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;
inline constexpr DWORD X509_ASN_ENCODING = 0x1;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x10000;
// Properties.
inline constexpr DWORD CERT_OCSP_RESPONSE_PROP_ID = 70;
inline constexpr DWORD CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG = 0x80000000;
// Usage match and the server-authentication usage.
inline constexpr DWORD USAGE_MATCH_TYPE_AND = 0;
inline constexpr DWORD USAGE_MATCH_TYPE_OR = 1;
inline constexpr const char* szOID_PKIX_KP_SERVER_AUTH = "1.3.6.1.5.5.7.3.1";
// Chain flags.
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_END_CERT = 0x10000000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN = 0x20000000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x40000000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY = 0x80000000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT = 0x08000000;
// Trust error bits of chains and elements.
inline constexpr DWORD CERT_TRUST_NO_ERROR = 0x0;
inline constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x1;
inline constexpr DWORD CERT_TRUST_IS_REVOKED = 0x4;
inline constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x8;
inline constexpr DWORD CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x10;
inline constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x20;
inline constexpr DWORD CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x40;
inline constexpr DWORD CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x400;
inline constexpr DWORD CERT_TRUST_INVALID_NAME_CONSTRAINTS = 0x800;
inline constexpr DWORD CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT = 0x1000;
inline constexpr DWORD CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT = 0x4000;
inline constexpr DWORD CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT = 0x8000;
inline constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x10000;
inline constexpr DWORD CERT_TRUST_IS_OFFLINE_REVOCATION = 0x1000000;
// Policies and the SSL policy's extra parameters.
inline const LPCSTR CERT_CHAIN_POLICY_SSL = reinterpret_cast<LPCSTR>(4);
inline constexpr DWORD AUTHTYPE_CLIENT = 1;
inline constexpr DWORD AUTHTYPE_SERVER = 2;
inline constexpr DWORD SECURITY_FLAG_IGNORE_CERT_CN_INVALID = 0x00001000;
// Policy statuses (HRESULT values as unsigned).
inline constexpr DWORD CRYPT_E_REVOKED = 0x80092010;
inline constexpr DWORD CRYPT_E_NO_REVOCATION_CHECK = 0x80092012;
inline constexpr DWORD CRYPT_E_REVOCATION_OFFLINE = 0x80092013;
inline constexpr DWORD TRUST_E_CERT_SIGNATURE = 0x80096004;
inline constexpr DWORD TRUST_E_BASIC_CONSTRAINTS = 0x80096019;
inline constexpr DWORD CERT_E_EXPIRED = 0x800B0101;
inline constexpr DWORD CERT_E_UNTRUSTEDROOT = 0x800B0109;
inline constexpr DWORD CERT_E_CHAINING = 0x800B010A;
inline constexpr DWORD CERT_E_CN_NO_MATCH = 0x800B010F;
inline constexpr DWORD CERT_E_WRONG_USAGE = 0x800B0110;
inline constexpr DWORD CERT_E_INVALID_NAME = 0x800B0114;
// Last errors.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;
inline constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;

HCERTSTORE CertOpenStore(LPCSTR provider, DWORD encoding, void* crypt_provider, DWORD flags, const void* para);
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* encoded, DWORD length);
BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD disposition,
                                      PCCERT_CONTEXT* store_context);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD prop_id, DWORD flags, const void* data);
BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT context, const FILETIME* time,
                             HCERTSTORE additional_store, const CERT_CHAIN_PARA* para, DWORD flags, void* reserved,
                             PCCERT_CHAIN_CONTEXT* chain_context);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain_context);
BOOL CertVerifyCertificateChainPolicy(LPCSTR policy, PCCERT_CHAIN_CONTEXT chain_context,
                                      const CERT_CHAIN_POLICY_PARA* para, CERT_CHAIN_POLICY_STATUS* status);

void GetSystemTime(SYSTEMTIME* time);
void GetSystemTimeAsFileTime(FILETIME* time);

