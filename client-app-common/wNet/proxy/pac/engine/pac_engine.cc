#include "wNet/proxy/pac/engine/pac_engine.h"

#include "ambit/log.h"
#include "settings/settings.h"
#include "veklib/clock.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <duktape.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace xqv::pac_engine {
namespace {

constexpr int64_t kDefaultTimeMs = 2000;
constexpr int64_t kDefaultMemoryMb = 64;
constexpr size_t kMaxCachedScripts = 16;
// The compiled scripts kept take at most this share of the memory cap: 1/4.
constexpr size_t kCacheShareOfCap = 4;

const char kHelperScript[] =
#include "pac_helpers.inc"
    ;

// Every block the engine holds is on the heap's live list, so that a heap cut at its deadline is
// dropped by freeing its blocks, without walking its objects.
struct alignas(16) BlockHeader {
  BlockHeader* prev;  // live list
  BlockHeader* next;  // live list, or the next block of a pool's free list
  size_t size;        // the size the engine asked for
};

// Small blocks (most of what a fresh global environment allocates) are kept on free lists by
// 16-byte size class and reused, up to kMaxPooledBytes; larger ones go to malloc directly.
constexpr size_t kPoolStep = 16;
constexpr size_t kPoolClasses = 32;  // blocks up to 512 bytes
constexpr size_t kMaxPooledBytes = 2u << 20;

// What the allocator, the time check and the native functions of one heap share. Used under the
// engine's lock only.
struct HeapState {
  HeapState() { live.prev = live.next = &live; }
  HeapState(const HeapState&) = delete;
  HeapState& operator=(const HeapState&) = delete;

  size_t used = 0;  // bytes the engine holds (pooled blocks are not counted)
  size_t cap = 0;
  int64_t deadline = 0;  // monotonic micros; 0: no run in progress
  bool refused = false;  // the allocator refused a request during this run
  bool timed_out = false;
  size_t work = 0;  // work counted since the last look at the clock
  BlockHeader live{};
  BlockHeader* free_lists[kPoolClasses + 1] = {};  // by class
  size_t pooled_bytes = 0;
  // Where a run is cut at its deadline; null outside a run.
  std::jmp_buf* cut_point = nullptr;
};

// The heap whose run is in progress on this thread (for the work reports, which carry no heap).
thread_local HeapState* t_running = nullptr;

// Ends the run at its deadline: straight back to RunToDeadline when a run is in progress. Between
// the two lie only duktape's own (C) frames, the allocator and the protected-call bodies of this
// file, none of which holds an object with a destructor while it calls into duktape.
void CutRun(HeapState* st) {
  st->timed_out = true;
  if (st->cut_point != nullptr) std::longjmp(*st->cut_point, 1);
}

// Work the interpreter's interrupts do not see (native functions, collections, large copies) is
// counted in units of about one property access; the clock is looked at every kWorkPerTimeCheck
// units. An allocation counts kUnitsPerAllocation and a unit per 256 bytes, as what it holds is
// about to be filled.
constexpr size_t kWorkPerTimeCheck = 16384;
constexpr size_t kUnitsPerAllocation = 64;

void AddWork(HeapState* st, size_t units) {
  if (st->deadline == 0) return;
  st->work += units;
  if (st->work < kWorkPerTimeCheck) return;
  st->work = 0;
  if (Vek::clock::MonotonicMicros() >= st->deadline) CutRun(st);
}

void AllocationWork(HeapState* st, size_t size) { AddWork(st, kUnitsPerAllocation + (size >> 8)); }

// A refused allocation starts collections: the deadline is looked at first.
void CheckDeadlineNow(HeapState* st) {
  if (st->deadline != 0 && Vek::clock::MonotonicMicros() >= st->deadline) CutRun(st);
}

// The pool class of a block of `size` bytes; above kPoolClasses: not pooled.
size_t ClassOf(size_t size) { return size == 0 ? 1 : (size + kPoolStep - 1) / kPoolStep; }

void Link(HeapState* st, BlockHeader* h) {
  h->prev = &st->live;
  h->next = st->live.next;
  st->live.next->prev = h;
  st->live.next = h;
}

void Unlink(BlockHeader* h) {
  h->prev->next = h->next;
  h->next->prev = h->prev;
}

// A block of at least `size` bytes, not linked.
BlockHeader* RawAlloc(HeapState* st, size_t size) {
  size_t cls = ClassOf(size);
  if (cls > kPoolClasses) return static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (BlockHeader* h = st->free_lists[cls]) {
    st->free_lists[cls] = h->next;
    st->pooled_bytes -= cls * kPoolStep;
    return h;
  }
  return static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + cls * kPoolStep));
}

// Gives back an unlinked block.
void RawFree(HeapState* st, BlockHeader* h) {
  size_t cls = ClassOf(h->size);
  if (cls <= kPoolClasses && st->pooled_bytes + cls * kPoolStep <= kMaxPooledBytes) {
    h->next = st->free_lists[cls];
    st->free_lists[cls] = h;
    st->pooled_bytes += cls * kPoolStep;
    return;
  }
  std::free(h);
}

// Frees every block of the heap, live or pooled: the heap is gone.
void FreeAllBlocks(HeapState* st) {
  for (BlockHeader* h = st->live.next; h != &st->live;) {
    BlockHeader* next = h->next;
    std::free(h);
    h = next;
  }
  st->live.prev = st->live.next = &st->live;
  st->used = 0;
  for (BlockHeader*& list : st->free_lists) {
    while (list != nullptr) {
      BlockHeader* next = list->next;
      std::free(list);
      list = next;
    }
  }
  st->pooled_bytes = 0;
}

bool OverCap(const HeapState* st, size_t more) { return more > st->cap || st->used > st->cap - more; }

void* CountingAlloc(void* udata, duk_size_t size) {
  auto* st = static_cast<HeapState*>(udata);
  AllocationWork(st, size);
  if (OverCap(st, size)) {
    st->refused = true;
    CheckDeadlineNow(st);
    return nullptr;
  }
  BlockHeader* h = RawAlloc(st, size);
  if (h == nullptr) {
    st->refused = true;
    return nullptr;
  }
  h->size = size;
  Link(st, h);
  st->used += size;
  return h + 1;
}

void CountingFree(void* udata, void* ptr) {
  if (ptr == nullptr) return;
  auto* st = static_cast<HeapState*>(udata);
  auto* h = static_cast<BlockHeader*>(ptr) - 1;
  st->used -= h->size;
  Unlink(h);
  RawFree(st, h);
}

void* CountingRealloc(void* udata, void* ptr, duk_size_t size) {
  if (ptr == nullptr) return CountingAlloc(udata, size);
  if (size == 0) {
    CountingFree(udata, ptr);
    return nullptr;
  }
  auto* st = static_cast<HeapState*>(udata);
  auto* h = static_cast<BlockHeader*>(ptr) - 1;
  size_t old = h->size;
  AllocationWork(st, size);
  if (size > old && OverCap(st, size - old)) {
    st->refused = true;
    CheckDeadlineNow(st);
    return nullptr;
  }
  size_t old_cls = ClassOf(old), new_cls = ClassOf(size);
  BlockHeader* n = nullptr;
  if (old_cls == new_cls && old_cls <= kPoolClasses) {
    n = h;  // the block already has room
  } else if (old_cls > kPoolClasses && new_cls > kPoolClasses) {
    n = static_cast<BlockHeader*>(std::realloc(h, sizeof(BlockHeader) + size));
    if (n != nullptr) {  // moved: its neighbours point at the new place
      n->prev->next = n;
      n->next->prev = n;
    }
  } else {
    n = RawAlloc(st, size);
    if (n != nullptr) {
      std::memcpy(n + 1, h + 1, std::min(old, static_cast<size_t>(size)));
      Unlink(h);
      RawFree(st, h);
      Link(st, n);
    }
  }
  if (n == nullptr) {
    st->refused = true;
    return nullptr;
  }
  n->size = size;
  st->used = st->used - old + size;
  return n + 1;
}

// Duktape calls this only for faults it cannot unwind from (an error outside any protected call).
// Every engine call here is protected, so reaching it means the engine's state is unknown.
void FatalHandler(void* /*udata*/, const char* msg) {
  WLOG(1, "9xdreYrmVM1", << "pac engine fatal error: " << (msg != nullptr ? msg : "?"));
  std::abort();
}

HeapState* StateOf(duk_context* ctx) {
  duk_memory_functions funcs{};
  duk_get_memory_functions(ctx, &funcs);
  return static_cast<HeapState*>(funcs.udata);
}

int64_t RemainingMicros(const HeapState* st) {
  if (st->deadline == 0) return 0;
  return std::max<int64_t>(0, st->deadline - Vek::clock::MonotonicMicros());
}

// This computer's first IPv4 address of an interface that is up and not the loopback.
std::string FirstLocalIpv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string out;
  for (ifaddrs* i = list; i != nullptr && out.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char buf[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf) != nullptr)
      out = buf;
  }
  freeifaddrs(list);
  return out;
}

// Resolves a name to its first IPv4 address within `budget_micros`; empty when it does not resolve
// in time. The lookup runs on a helper thread that may outlive the wait (it owns its own state).
std::string ResolveIpv4(const std::string& name, int64_t budget_micros) {
  in_addr literal{};
  if (inet_pton(AF_INET, name.c_str(), &literal) == 1) return name;
  if (budget_micros <= 0) return {};
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string result;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, name] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string out;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0 && res != nullptr) {
      char buf[65] = {};
      if (getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) out = buf;
      freeaddrinfo(res);
    }
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->result = std::move(out);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->mu);
  shared->cv.wait_for(lock, std::chrono::microseconds(budget_micros), [&] { return shared->done; });
  return shared->done ? shared->result : std::string();
}

// The address `name` resolves to (this computer's own for an empty name) into `out`, empty when
// it does not resolve within `budget_micros`. Calls nothing of duktape.
void ResolveForScript(const char* name, int64_t budget_micros, char (&out)[INET6_ADDRSTRLEN]) {
  out[0] = '\0';
  const std::string ip = name[0] == '\0' ? FirstLocalIpv4() : ResolveIpv4(name, budget_micros);
  if (ip.size() < sizeof out) std::memcpy(out, ip.c_str(), ip.size() + 1);
}

// dns_resolve(name): the address text, or no value when the name does not resolve. No object
// with a destructor is alive while it calls into duktape (an error or a cut run jumps over it).
duk_ret_t DnsResolve(duk_context* ctx) {
  if (duk_get_top(ctx) != 1 || !duk_is_string(ctx, 0)) return DUK_RET_TYPE_ERROR;
  char ip[INET6_ADDRSTRLEN];
  ResolveForScript(duk_get_string(ctx, 0), RemainingMicros(StateOf(ctx)), ip);
  if (ip[0] == '\0') return 0;
  duk_push_string(ctx, ip);
  return 1;
}

struct CachedScript {
  std::string source;
  std::string bytecode;
  size_t Bytes() const { return source.size() + bytecode.size(); }
};

class Engine {
 public:
  Status Run(const std::string& script, const std::string& url, const std::string& host, std::string& answer,
             const Limits& limits);
  void Reset() {
    DropHeap();
    cache_.clear();
    index_.clear();
    cache_bytes_ = 0;
  }
  uint64_t compiles() const { return compiles_; }
  uint64_t cache_bytes() const { return cache_bytes_; }
  std::mutex& mu() { return mu_; }

  // The steps of one run, between the run's cut point and its deadline (see RunToDeadline).
  struct RunCall {
    Engine* engine;
    const std::string* script;
    const std::string* url;
    const std::string* host;
    std::string* answer;
    Status status = Status::kOk;
  };
  static void RunSteps(void* arg);

 private:
  bool EnsureHeap();
  // Drops the heap by freeing its blocks: nothing of what the scripts built runs again.
  void DropHeap() {
    ctx_ = nullptr;
    FreeAllBlocks(&state_);
  }
  Status Compile(const std::string& script, std::string& bytecode);
  Status Query(const std::string& bytecode, const std::string& url, const std::string& host, std::string& answer);
  Status BoundStatus(Status otherwise) const {
    if (state_.timed_out) return Status::kTimedOut;
    if (state_.refused) return Status::kOutOfMemory;
    return otherwise;
  }
  const CachedScript* Find(const std::string& script);
  void Keep(const std::string& script, std::string bytecode, size_t budget);
  void EvictTo(size_t budget, size_t keep_count);

  std::mutex mu_;
  HeapState state_;
  duk_context* ctx_ = nullptr;
  std::list<CachedScript> cache_;  // most recent first
  std::unordered_map<std::string_view, std::list<CachedScript>::iterator> index_;  // views of cache_ sources
  size_t cache_bytes_ = 0;
  // A script compiled by the current run, kept here (not on the stack) until the run is over.
  std::string compiled_;
  uint64_t compiles_ = 0;
};

Engine& TheEngine() {
  static Engine* engine = new Engine();  // lives for the process; runs may happen at exit
  return *engine;
}

bool Engine::EnsureHeap() {
  if (ctx_ != nullptr) return true;
  ctx_ = duk_create_heap(CountingAlloc, CountingRealloc, CountingFree, &state_, FatalHandler);
  return ctx_ != nullptr;
}

const CachedScript* Engine::Find(const std::string& script) {
  auto it = index_.find(std::string_view(script));
  if (it == index_.end()) return nullptr;
  cache_.splice(cache_.begin(), cache_, it->second);
  return &*it->second;
}

void Engine::EvictTo(size_t budget, size_t keep_count) {
  while (!cache_.empty() && (cache_bytes_ > budget || cache_.size() > keep_count)) {
    index_.erase(std::string_view(cache_.back().source));
    cache_bytes_ -= cache_.back().Bytes();
    cache_.pop_back();
  }
}

void Engine::Keep(const std::string& script, std::string bytecode, size_t budget) {
  if (script.size() + bytecode.size() > budget) {
    WLOG(3, "Pz4cVn7KqTe", << "pac script of " << script.size() << " bytes is too large to keep compiled");
    return;
  }
  cache_.push_front(CachedScript{script, std::move(bytecode)});
  index_.emplace(std::string_view(cache_.front().source), cache_.begin());
  cache_bytes_ += cache_.front().Bytes();
  EvictTo(budget, kMaxCachedScripts);
}

// Every engine call runs inside a protected call: an error anywhere (an allocation refused at the
// cap included) unwinds to here instead of reaching the fatal handler. The bodies keep no object
// with a destructor alive while they call into duktape.
struct CompileCall {
  const std::string* source;
  std::string* bytecode;
  bool syntax_error = false;
};

duk_ret_t CompileProtected(duk_context* ctx, void* udata) {
  auto* call = static_cast<CompileCall*>(udata);
  duk_push_string(ctx, "pac");
  if (duk_pcompile_lstring_filename(ctx, 0, call->source->data(), call->source->size()) != 0) {
    const char* why = duk_safe_to_string(ctx, -1);
    WLOG(2, "38AibNyyurl", << "pac script does not compile: " << why);
    call->syntax_error = true;
    return 0;
  }
  duk_dump_function(ctx);
  duk_size_t size = 0;
  const void* data = duk_get_buffer_data(ctx, -1, &size);
  call->bytecode->assign(static_cast<const char*>(data), size);
  return 0;
}

Status Engine::Compile(const std::string& script, std::string& bytecode) {
  CompileCall call{&script, &bytecode};
  int rc = duk_safe_call(ctx_, CompileProtected, &call, 0, 1);
  duk_pop(ctx_);
  if (rc != 0 || call.syntax_error) return BoundStatus(Status::kCompileError);
  ++compiles_;
  return Status::kOk;
}

struct QueryCall {
  const std::string* bytecode;
  const std::string* url;
  const std::string* host;
  std::string* answer;
  Status status = Status::kScriptError;
};

duk_ret_t QueryProtected(duk_context* ctx, void* udata) {
  auto* call = static_cast<QueryCall*>(udata);
  duk_push_thread_new_globalenv(ctx);
  duk_context* t = duk_require_context(ctx, -1);

  duk_push_global_object(t);
  duk_push_c_function(t, DnsResolve, DUK_VARARGS);
  duk_put_prop_string(t, -2, "dns_resolve");
  duk_pop(t);

  // The bytecode is this engine's own dump of a script it compiled, so loading it is safe.
  void* buf = duk_push_fixed_buffer(t, call->bytecode->size());
  std::memcpy(buf, call->bytecode->data(), call->bytecode->size());
  duk_load_function(t);
  if (duk_pcall(t, 0) != 0) {
    const char* why = duk_safe_to_string(t, -1);
    WLOG(2, "GFb0EkjKWRE", << "pac script failed while defining its globals: " << why);
    call->status = Status::kScriptError;
    return 0;
  }
  duk_pop(t);

  if (!duk_get_global_string(t, "FindProxyForURL") || !duk_is_function(t, -1)) {
    call->status = Status::kNoFunction;
    return 0;
  }
  duk_push_lstring(t, call->url->data(), call->url->size());
  duk_push_lstring(t, call->host->data(), call->host->size());
  if (duk_pcall(t, 2) != 0) {
    const char* why = duk_safe_to_string(t, -1);
    WLOG(2, "hbiGjlvhkTp", << "FindProxyForURL threw: " << why);
    call->status = Status::kScriptError;
    return 0;
  }
  if (!duk_is_string(t, -1)) {
    call->status = Status::kNotString;
    return 0;
  }
  duk_size_t len = 0;
  const char* s = duk_get_lstring(t, -1, &len);
  call->answer->assign(s, len);
  call->status = Status::kOk;
  return 0;
}

Status Engine::Query(const std::string& bytecode, const std::string& url, const std::string& host,
                     std::string& answer) {
  QueryCall call{&bytecode, &url, &host, &answer};
  int rc = duk_safe_call(ctx_, QueryProtected, &call, 0, 1);
  duk_pop(ctx_);
  if (rc != 0) return BoundStatus(Status::kScriptError);
  return BoundStatus(call.status);
}

void Engine::RunSteps(void* arg) {
  auto* call = static_cast<RunCall*>(arg);
  Engine* e = call->engine;
  if (!e->EnsureHeap()) {
    call->status = Status::kOutOfMemory;
    return;
  }
  const CachedScript* cached = e->Find(*call->script);
  const std::string* bytecode = cached != nullptr ? &cached->bytecode : &e->compiled_;
  if (cached == nullptr) {
    call->status = e->Compile(*call->script, e->compiled_);
    if (call->status != Status::kOk) return;
  }
  call->status = e->Query(*bytecode, *call->url, *call->host, *call->answer);
}

// Runs `step` with the run's cut point set: a deadline passed anywhere inside (interpreter,
// regular expressions, allocator) comes back here. False when the run was cut.
bool RunToDeadline(HeapState* st, void (*step)(void*), void* arg) {
  std::jmp_buf point;
  st->cut_point = &point;
  st->work = 0;
  t_running = st;
  if (setjmp(point) != 0) {
    t_running = nullptr;
    st->cut_point = nullptr;
    return false;
  }
  step(arg);
  t_running = nullptr;
  st->cut_point = nullptr;
  return true;
}

Status Engine::Run(const std::string& script, const std::string& url, const std::string& host, std::string& answer,
                   const Limits& limits) {
  if (script.empty()) return Status::kNoScript;
  const size_t budget = limits.memory_bytes / kCacheShareOfCap;
  EvictTo(budget, kMaxCachedScripts);
  state_.refused = false;
  state_.timed_out = false;
  state_.cap = limits.memory_bytes > cache_bytes_ ? limits.memory_bytes - cache_bytes_ : 0;
  state_.deadline = Vek::clock::MonotonicMicros() + std::max<int64_t>(1, limits.time_micros);
  compiled_.clear();

  RunCall call{this, &script, &url, &host, &answer};
  const bool finished = RunToDeadline(&state_, &Engine::RunSteps, &call);
  state_.deadline = 0;
  Status status = finished ? call.status : Status::kTimedOut;
  if (!finished) {
    WLOG(2, "Tq8mWd3RcXa", << "pac run cut at its deadline; its heap is dropped");
  }
  if (status == Status::kTimedOut || status == Status::kOutOfMemory) {
    // What the run touched may hold the bound's leftovers: start the next run on a new heap.
    DropHeap();
  }
  if (finished && !compiled_.empty() && status != Status::kCompileError) Keep(script, std::move(compiled_), budget);
  compiled_.clear();
  if (status != Status::kOk) answer.clear();
  return status;
}

}  // namespace

Limits DefaultLimits() {
  Limits l;
  l.time_micros = platform::settings::GetInt("proxy.pac.run_time_limit_ms", kDefaultTimeMs) * 1000;
  l.memory_bytes = static_cast<size_t>(platform::settings::GetInt("proxy.pac.run_memory_limit_mb", kDefaultMemoryMb))
                   << 20;
  return l;
}

const char* StatusText(Status status) {
  switch (status) {
    case Status::kOk: return "ok";
    case Status::kNoScript: return "no script";
    case Status::kCompileError: return "compile error";
    case Status::kNoFunction: return "no FindProxyForURL";
    case Status::kScriptError: return "script error";
    case Status::kNotString: return "answer is not a string";
    case Status::kTimedOut: return "time bound passed";
    case Status::kOutOfMemory: return "memory bound passed";
  }
  return "?";
}

std::string UrlForScript(const std::string& url) {
  size_t scheme_length = 0;
  if (url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0) {
    scheme_length = 8;
  } else if (url.size() >= 6 && strncasecmp(url.c_str(), "wss://", 6) == 0) {
    scheme_length = 6;
  } else {
    return url;
  }
  // The authority ends where a browser's parser ends it; its user information is left out.
  const size_t end = url.find_first_of("/?#\\", scheme_length);
  std::string authority = url.substr(scheme_length, end == std::string::npos ? std::string::npos : end - scheme_length);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  std::string scheme = url.substr(0, scheme_length);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme + authority + "/";
}

bool KeepFirstAnswerItems(std::string& answer, size_t max_items) {
  const char separator = answer.find(';') != std::string::npos ? ';' : ',';
  size_t items = 1;
  for (size_t at = answer.find(separator); at != std::string::npos; at = answer.find(separator, at + 1)) {
    if (items == max_items) {
      answer.erase(at);
      return true;
    }
    ++items;
  }
  return false;
}

Status FindProxy(const std::string& script, const std::string& url, const std::string& host, std::string& answer,
                 const Limits& limits) {
  const std::string script_url = UrlForScript(url);
  Engine& e = TheEngine();
  Status status = Status::kOk;
  {
    std::lock_guard<std::mutex> lock(e.mu());
    status = e.Run(script, script_url, host, answer, limits);
  }
  if (status == Status::kOk && KeepFirstAnswerItems(answer, kMaxAnswerItems)) {
    WLOG(2, "Lw5yHs9NbUk", << "pac answer had more than " << kMaxAnswerItems << " items; the rest is dropped");
  }
  return status;
}

void Reset() {
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> lock(e.mu());
  e.Reset();
}

uint64_t CompileCount() {
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> lock(e.mu());
  return e.compiles();
}

uint64_t CachedScriptBytes() {
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> lock(e.mu());
  return e.cache_bytes();
}

std::string BuildSource(const std::string& script) {
  std::string source;
  source.reserve(sizeof kHelperScript + script.size() + 1);
  source.append(kHelperScript).append("\n").append(script);
  return source;
}

std::string ScriptDigest(const std::string& script) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : script) h = (h ^ c) * 1099511628211ull;
  char buf[48];
  std::snprintf(buf, sizeof buf, "len=%zu fnv=%016llx", script.size(), static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace xqv::pac_engine

// Duktape's execution-time check (interpreter interrupts and the regular-expression matcher): a
// run past its deadline is cut here and never returns into the script.
extern "C" int wnet_duk_exec_timeout_check(void* udata) {
  auto* st = static_cast<xqv::pac_engine::HeapState*>(udata);
  if (st == nullptr || st->deadline == 0) return 0;
  if (Vek::clock::MonotonicMicros() >= st->deadline) {
    xqv::pac_engine::CutRun(st);
    return 1;
  }
  return 0;
}

// Native work reported by duktape as it goes (see duktape.cmake and AddWork).
extern "C" void wnet_duk_work(duk_size_t units) {
  if (xqv::pac_engine::HeapState* st = xqv::pac_engine::t_running) xqv::pac_engine::AddWork(st, units);
}

extern "C" double wnet_duk_date_now(void* /*ctx*/) {
  return static_cast<double>(Vek::clock::WallMicros() / 1000);
}
