/*
 * Remembers per host until when an alternative service may be used. A response's header values
 * pass through AddEntriesOfResponse and AddOneEntry, which turn the "ma=" seconds into an absolute
 * expiry; HasValidAltsvcCache later compares that with the clock. A recency list holds the entries
 * and a map points into it, so both must change together, under lock_. A separate blocked set
 * overrides the entries until a network change clears it.
 */
#include "wNet/http/alternative_service_mgr.h"

#include <atomic>
#include <cstdio>
#include <limits>

#include "ambit/log.h"
#include "vekbiz/feature_toggle.h"
#include "veklib/clock.h"
#include "vorltask/qxt_manager.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/request/http_request.h"
#include "wNet/request/url_helpers.h"

namespace wNet {

namespace {

// Whole milliseconds since the epoch on the platform clock.
int64_t NowMs() { return Vek::clock::WallMicros() / 1000; }

// The host of `url`; false when the URL cannot be split or has no host.
bool HostOf(std::string_view url, std::string& host) {
  Vek::CStringT<char> scheme, h, path, query;
  // `host` is written only on success, so callers must not use it after false.
  if (!QV_webservice::httprequest::ParseUrlComponents(Vek::CStringT<char>(url), scheme, h, path, query)) return false;
  if (h.IsEmpty()) return false;
  host = h.str();
  return true;
}

// a + b without leaving the signed 64-bit range.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  // The room left is tested before adding, because signed overflow is undefined behaviour in C++.
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

// s seconds in milliseconds, saturating.
int64_t SecondsToMs(int64_t s) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
  // Only the upper end is guarded; ParseMaxAge delivers no negative seconds. 86400 becomes
  // 86400000.
  return s > kMax ? std::numeric_limits<int64_t>::max() : s * 1000;
}

// The header value tells clients to forget the host's alternatives.
bool IsClear(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // The comparison is exact and case-sensitive after trimming: " clear " matches, "Clear" does
  // not.
  return value == "clear";
}

std::atomic<AlternativeServiceMgr*> g_instance{nullptr};
// Serializes making and deleting the singleton; the entries have their own lock_.
std::mutex g_instance_lock;

}  // namespace

AlternativeServiceMgr* AlternativeServiceMgr::instance_ = nullptr;

AlternativeService::AlternativeService(NextProtocol p, std::string h, uint16_t po, uint32_t v)
    : protocol(p), host(std::move(h)), port(po), value(v) {}

bool AlternativeService::operator==(const AlternativeService& other) const {
  return protocol == other.protocol && host == other.host && port == other.port && value == other.value;
}

std::string AlternativeService::ToString() const {
  // Stays for kUnknown and for values outside the enum; a default record prints as "unknown :0".
  const char* name = "unknown";
  switch (protocol) {
    case NextProtocol::kHttp11: name = "http/1.1"; break;
    case NextProtocol::kH2: name = "h2"; break;
    case NextProtocol::kH3: name = "h3"; break;
    default: break;
  }
  return std::string(name) + " " + host + ":" + std::to_string(port);
}

AlternativeServiceMgr::AlternativeServiceMgr() {
  // Both tables start with room for eight hosts before a rehash and grow from there.
  index_.max_load_factor(1.0f);
  index_.reserve(8);
  blocked_.max_load_factor(1.0f);
  blocked_.reserve(8);
}

AlternativeServiceMgr* AlternativeServiceMgr::GetInstance() {
  // The usual path takes no lock. Acquire pairs with the release store below, so a thread that
  // sees the pointer also sees the finished object.
  AlternativeServiceMgr* mgr = g_instance.load(std::memory_order_acquire);
  if (mgr != nullptr) return mgr;
  std::lock_guard<std::mutex> guard(g_instance_lock);
  // Another thread may have made the cache while this one waited, so look again; the mutex already
  // gives the ordering, hence relaxed.
  mgr = g_instance.load(std::memory_order_relaxed);
  if (mgr == nullptr) {
    mgr = new AlternativeServiceMgr();
    instance_ = mgr;
    g_instance.store(mgr, std::memory_order_release);
  }
  return mgr;
}

void AlternativeServiceMgr::DestroyInstance() {
  std::lock_guard<std::mutex> guard(g_instance_lock);
  // The pointer is cleared before the delete, so a GetInstance call that starts afterwards waits
  // for the lock and makes a new cache.
  AlternativeServiceMgr* mgr = g_instance.exchange(nullptr, std::memory_order_acq_rel);
  instance_ = nullptr;
  delete mgr;
}

bool AlternativeServiceMgr::ParseMaxAge(std::string_view value, int64_t& out) {
  // Only the first "ma=" counts: "h3=\":443\"; ma=3600, h2=\":443\"; ma=60" gives 3600.
  const size_t at = value.find("ma=");
  if (at == std::string_view::npos) return false;
  size_t i = at + 3;
  if (i >= value.size() || value[i] < '0' || value[i] > '9') return false;
  int64_t n = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    const int digit = value[i] - '0';
    // Tests whether n * 10 + digit would overflow. Once n is at the maximum, further digits keep
    // it there, so the loop still consumes the whole number.
    if (n > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      n = std::numeric_limits<int64_t>::max();
    } else {
      n = n * 10 + digit;
    }
  }
  out = n;
  return true;
}

void AlternativeServiceMgr::ParseAltsvc(std::string_view text, std::vector<AlternativeService>& out) {
  (void)text;
  (void)out;
}

// The caller holds lock_. `expiry` is in milliseconds since the epoch, and replaces the old one
// even when it is earlier.
void AlternativeServiceMgr::PutLocked(const std::string& host, int64_t expiry) {
  auto found = index_.find(host);
  if (found != index_.end()) {
    found->second->second = expiry;
    // splice moves the node without copying it, so the iterator stored in index_ stays valid.
    recency_.splice(recency_.begin(), recency_, found->second);
    return;
  }
  if (recency_.size() >= kCapacity) {
    // The map entry goes first, because its key is read from the list node that pop_back destroys.
    // With 100 hosts kept, adding another drops the one at the back.
    index_.erase(recency_.back().first);
    recency_.pop_back();
  }
  recency_.emplace_front(host, expiry);
  index_[host] = recency_.begin();
}

void AlternativeServiceMgr::AddOneEntry(std::string_view url, std::string_view headerValue) {
  std::string host;
  if (!HostOf(url, host)) return;
  std::lock_guard<std::mutex> guard(lock_);
  // A blocked host cannot have an entry, since blocking removes it, so a "clear" has nothing to do
  // here either.
  if (blocked_.count(host) != 0) return;
  if (IsClear(headerValue)) {
    auto found = index_.find(host);
    if (found != index_.end()) {
      recency_.erase(found->second);
      index_.erase(found);
    }
    return;
  }
  const int64_t now = NowMs();
  int64_t seconds = 0;
  // An unusable value leaves an existing entry with its old expiry.
  if (!ParseMaxAge(headerValue, seconds)) return;
  // "ma=60" at 1000000 ms is stored as 1060000; "ma=0" is stored as `now`, which already counts as
  // expired.
  PutLocked(host, SaturatingAdd(now, SecondsToMs(seconds)));
}

void AlternativeServiceMgr::AddEntriesOfResponse(QV_webservice::httprequest::IHttpRequest* request) {
  if (request == nullptr || !Vek::IsFeatureToggleOn("enable_quic_protocol", "web")) return;
  std::vector<Vek::CStringT<char>> values;
  if (request->GetResponseHead("alt-svc", values) == 0) return;
  const Vek::CStringT<char>& url = request->GetUrl();
  // The values share one host, so a later usable one overwrites an earlier one: "ma=60" then
  // "ma=90" leaves 90 seconds.
  for (const auto& value : values) AddOneEntry(url.view(), value.view());
}

void AlternativeServiceMgr::DeleteOneEntry(std::string_view url, bool keepUnblocked) {
  std::string host;
  if (!HostOf(url, host)) return;
  std::lock_guard<std::mutex> guard(lock_);
  auto found = index_.find(host);
  if (found != index_.end()) {
    recency_.erase(found->second);
    index_.erase(found);
  }
  // Done even when the host had no entry, so a later header cannot add it.
  if (!keepUnblocked) blocked_.insert(host);
}

bool AlternativeServiceMgr::HasValidAltsvcCache(std::string_view url) {
  const int64_t now = NowMs();
  std::string host;
  if (!HostOf(url, host)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  if (blocked_.count(host) != 0) return false;
  auto found = index_.find(host);
  if (found == index_.end()) return false;
  // Moving the entry before the expiry test is harmless: the iterator stays valid, and an expired
  // entry is erased next.
  recency_.splice(recency_.begin(), recency_, found->second);
  // The expiry moment itself is already too late: an entry for 1060000 is valid at 1059999 and
  // gone at 1060000.
  if (now >= found->second->second) {
    recency_.erase(found->second);
    index_.erase(found);
    return false;
  }
  return true;
}

void AlternativeServiceMgr::ClearBlocked() {
  std::lock_guard<std::mutex> guard(lock_);
  blocked_.clear();
}

void AlternativeServiceMgr::OnNetworkStateChanged(VorlNetworkState state, std::string_view text) {
  (void)state;
  (void)text;
  if (vorltask::GetRunnerNameOfCurrentThread() == vorltask::kMainThreadRunner) {
    ClearBlocked();
    return;
  }
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  // Without a manager the blocked hosts stay blocked until a later change gets through.
  if (manager == nullptr) return;
  // The task finds the cache through the singleton, so a destroyed cache is never touched.
  auto task = vorltask::CreateVorlTask(
      vorltask::TaskAttr{.name = MakeTaskLocation(__FILE__, __LINE__, "AltsvcNetworkChanged"),
                         .unique_key = kLibraryTaskKey},
      [] {
        AlternativeServiceMgr* mgr = g_instance.load(std::memory_order_acquire);
        if (mgr != nullptr) mgr->ClearBlocked();
      });
  // Covers both a task that could not be made and one the runner refused; the blocked set is then
  // unchanged.
  if (!task || !manager->PostTask(vorltask::kMainThreadRunner, task)) {
    WLOG(2, "AltsvcNet01", << "could not move the unblocking to the main runner");
  }
}

// Includes expired entries that no lookup has removed yet, so it can exceed the number of usable
// hosts.
size_t AlternativeServiceMgr::EntryCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return recency_.size();
}

size_t AlternativeServiceMgr::BlockedCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return blocked_.size();
}

}  // namespace wNet

wNet::AlternativeServiceMgr* GetAltsvcMgr() { return wNet::AlternativeServiceMgr::GetInstance(); }
