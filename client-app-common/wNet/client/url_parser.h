// URL parser: one handle of libcurl's URL interface behind `QV_webservice::IUrlParser`. Parses and
// builds URLs part by part in wide text, splits query strings into name/value maps and appends
// query parameters.
//
// A parser is used by one thread at a time; its reference count may be moved between threads.
// Handed out by the client's internal interface holding one reference, so the matching destroy
// (one `decrement`) frees it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include <curl/curl.h>

#include "wNet/wnet_export.h"

namespace QV_webservice {

// Name to value, ordered by name; a name may occur several times.
using QueryParamMap = std::multimap<std::wstring, std::wstring>;

// What `SetUrlParts` sets. Empty texts are not set.
struct UrlParts_s {
  std::wstring scheme;
  std::wstring port;
  std::wstring host;
  std::wstring path;
  bool escape = false;  // query parameters are percent-escaped before they are appended
  QueryParamMap queryParams;
};

class WNET_EXPORT IUrlParser {
 public:
  // Interface ids `query_interface` answers for (the parser itself, and this face).
  static constexpr uint64_t kParserObjectId = 3530640097ull;
  static constexpr uint64_t kUrlParserFaceId = (1ull << 32) | 1882510733ull;

  virtual void* query_interface(uint64_t id) = 0;
  virtual long increment() = 0;
  // At 0 the object deletes itself.
  virtual long decrement() = 0;
  virtual long count() const = 0;

  // -1 without handle; otherwise 0, or the first libcurl error while setting a part.
  virtual int SetUrlParts(const UrlParts_s& parts) = 0;
  virtual int SetUrlWithFlags(const std::wstring& url, unsigned int flags) = 0;
  // An empty text releases the handle for good and answers -1; otherwise libcurl's answer (0 = ok).
  virtual int SetUrl(const std::wstring& url) = 0;
  virtual void Clear() = 0;
  // Each getter answers empty without handle or when the part is missing.
  virtual std::wstring GetUrl() = 0;
  virtual std::wstring GetScheme() = 0;
  virtual std::wstring GetUser() = 0;
  virtual std::wstring GetPassword() = 0;
  virtual std::wstring GetOptions() = 0;
  virtual std::wstring GetHost() = 0;
  virtual std::wstring GetPort() = 0;
  virtual std::wstring GetPath() = 0;
  virtual std::wstring GetQuery() = 0;
  // Splits the query at "&"; pieces without "=" or with an empty name are skipped; nothing is
  // unescaped. An empty query leaves `out` untouched.
  virtual void GetQueryParams(QueryParamMap& out) = 0;
  // Like GetQueryParams, with values unescaped (and "+" read as a blank when `plusAsSpace`).
  virtual void GetQueryParamsDecoded(QueryParamMap& out, bool plusAsSpace) = 0;
  virtual std::wstring GetFragment() = 0;
  virtual std::wstring GetZoneId() = 0;
  // Appends "name=value" to the query; nothing when either is empty.
  virtual void AppendQueryParam(const std::wstring& name, const std::wstring& value, bool escape) = 0;

 protected:
  virtual ~IUrlParser() = default;
};

class WNET_EXPORT UrlParser final : public IUrlParser {
 public:
  UrlParser();
  UrlParser(const UrlParser&) = delete;
  UrlParser& operator=(const UrlParser&) = delete;

  // A new parser holding one reference (null when libcurl gives no handle).
  static UrlParser* Create();

  void* query_interface(uint64_t id) override;
  long increment() override;
  long decrement() override;
  long count() const override;
  void on_self_destroy();

  int SetUrlParts(const UrlParts_s& parts) override;
  int SetUrlWithFlags(const std::wstring& url, unsigned int flags) override;
  int SetUrl(const std::wstring& url) override;
  void Clear() override;
  std::wstring GetUrl() override;
  std::wstring GetScheme() override;
  std::wstring GetUser() override;
  std::wstring GetPassword() override;
  std::wstring GetOptions() override;
  std::wstring GetHost() override;
  std::wstring GetPort() override;
  std::wstring GetPath() override;
  std::wstring GetQuery() override;
  void GetQueryParams(QueryParamMap& out) override;
  void GetQueryParamsDecoded(QueryParamMap& out, bool plusAsSpace) override;
  std::wstring GetFragment() override;
  std::wstring GetZoneId() override;
  void AppendQueryParam(const std::wstring& name, const std::wstring& value, bool escape) override;

 private:
  ~UrlParser() override;
  std::wstring GetPart(CURLUPart part);
  void SplitQuery(QueryParamMap& out, bool decode, bool plusAsSpace);

  CURLU* handle_ = nullptr;
  std::atomic<long> count_{0};
};

}  // namespace QV_webservice
