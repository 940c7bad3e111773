// The Alt-Svc cache: per host, until when its servers announced alternative services (the
// "alt-svc" response header). Only the host and the expiry are kept; the announced protocols and
// ports are not parsed, and nothing is persisted.
//
// Thread-safe: every operation may be called from any thread (the request client adds entries on
// the main thread; the host asks from wherever it runs). `OnNetworkStateChanged` moves its work to
// "main.thread.runner" when called elsewhere.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "wNet/wnet_export.h"

namespace QV_webservice::httprequest {
class IHttpRequest;
}

namespace wNet {

// The application protocol of an alternative service.
enum class NextProtocol : int32_t {
  kUnknown = 0,  // a default-constructed record
  kHttp11 = 1,   // "http/1.1"
  kH2 = 2,       // "h2"
  kH3 = 3,       // "h3"
};

// The network's state as the host reports it; the cache only reacts to the change itself.
enum class VorlNetworkState : int32_t {
  kUnknown = 0,       // the host could not tell
  kConnected = 1,     // a network is up
  kDisconnected = 2,  // no network
};

// One alternative service as announced; carried and compared, not interpreted.
class WNET_EXPORT AlternativeService {
 public:
  AlternativeService() = default;
  AlternativeService(NextProtocol protocol, std::string host, uint16_t port, uint32_t value);
  AlternativeService(const AlternativeService&) = default;
  AlternativeService(AlternativeService&&) noexcept = default;
  AlternativeService& operator=(const AlternativeService&) = default;
  AlternativeService& operator=(AlternativeService&&) noexcept = default;
  ~AlternativeService() = default;

  bool operator==(const AlternativeService& other) const;
  // "<protocol> <host>:<port>", the protocol as "http/1.1", "h2", "h3" or "unknown".
  std::string ToString() const;

  NextProtocol protocol = NextProtocol::kUnknown;
  std::string host;
  uint16_t port = 0;
  uint32_t value = 0;
};

// The process-wide cache. Hosts that were deleted with blocking stay out of it (never added, never
// answered) until the network changes.
class WNET_EXPORT AlternativeServiceMgr {
 public:
  // Entries kept; the least recently added or asked host leaves first.
  static constexpr size_t kCapacity = 100;

  // The singleton, made on first use (safe when several threads ask first at once).
  static AlternativeServiceMgr* GetInstance();
  // Deletes the singleton; a later GetInstance makes a new, empty one. Callers must hold no
  // pointer to the old one.
  static void DestroyInstance();

  // Records that `url`'s host announced alternative services with `headerValue`. Nothing for a URL
  // without host, a blocked host, or a value without a usable "ma=" (a value of "clear" removes the
  // host's entry instead).
  void AddOneEntry(std::string_view url, std::string_view headerValue);
  // What a finished request's response announced: each "alt-svc" header of the response is added
  // for the request's URL, only while the feature toggle ("web", "enable_quic_protocol") is on.
  // The request must have been sent with its response headers parsed. Called on completion.
  void AddEntriesOfResponse(QV_webservice::httprequest::IHttpRequest* request);
  // Removes `url`'s host; unless `keepUnblocked`, the host is also blocked.
  void DeleteOneEntry(std::string_view url, bool keepUnblocked);
  // True when `url`'s host has an entry that has not expired (asking makes it the most recent; an
  // expired entry is removed).
  virtual bool HasValidAltsvcCache(std::string_view url);
  // Unblocks every host; the entries stay.
  void OnNetworkStateChanged(VorlNetworkState state, std::string_view text);

  // The decimal seconds after the first "ma=" of `value`. False when there is no "ma=" or no digit
  // right after it; a number too large for 64 bits gives the largest value.
  static bool ParseMaxAge(std::string_view value, int64_t& out);
  // Announced services are not parsed: `out` stays as it is.
  void ParseAltsvc(std::string_view text, std::vector<AlternativeService>& out);

  virtual ~AlternativeServiceMgr() = default;

  // Hosts cached / blocked now (for diagnostics).
  size_t EntryCount();
  size_t BlockedCount();

 private:
  AlternativeServiceMgr();
  void PutLocked(const std::string& host, int64_t expiry);
  void ClearBlocked();

  using Entry = std::pair<std::string, int64_t>;  // host, expiry in ms since the epoch
  std::mutex lock_;
  std::list<Entry> recency_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::unordered_set<std::string> blocked_;

  static AlternativeServiceMgr* instance_;
};

}  // namespace wNet

// The C export of the cache: AlternativeServiceMgr::GetInstance, for hosts that reach it by name.
WNET_C_EXPORT wNet::AlternativeServiceMgr* GetAltsvcMgr();
