#include "wNet/proxy/pac/engine/pac_engine.h"

#include "ambit/log.h"
#include "settings/settings.h"
#include "veklib/clock.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <duktape.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace xqv::pac_engine {
namespace {

constexpr int64_t kDefaultTimeMs = 2000;
constexpr int64_t kDefaultMemoryMb = 64;
constexpr size_t kMaxCachedScripts = 16;

const char kHelperScript[] =
#include "pac_helpers.inc"
    ;

struct alignas(16) BlockHeader {
  size_t size;  // the size the engine asked for
};

// Small blocks (most of what a fresh global environment allocates) are kept on free lists by
// 16-byte size class and reused, up to kMaxPooledBytes; larger ones go to malloc directly.
constexpr size_t kPoolStep = 16;
constexpr size_t kPoolClasses = 32;  // blocks up to 512 bytes
constexpr size_t kMaxPooledBytes = 2u << 20;

// What the allocator, the time check and the native functions of one heap share.
struct HeapState {
  size_t used = 0;  // bytes the engine holds (pooled blocks are not counted)
  size_t cap = 0;
  int64_t deadline = 0;  // monotonic micros; 0: no run in progress
  bool refused = false;  // the allocator refused a request during this run
  bool timed_out = false;
  uint32_t alloc_ticks = 0;
  BlockHeader* free_lists[kPoolClasses + 1] = {};  // by class; the link sits in the block's payload
  size_t pooled_bytes = 0;
};

// Native work (joins, string building) runs between the interpreter's time checks; the allocator
// looks at the deadline too, every kAllocsPerTimeCheck allocations, and refuses once it passed.
constexpr uint32_t kAllocsPerTimeCheck = 256;

bool PastDeadline(HeapState* st) {
  if (st->deadline == 0 || ++st->alloc_ticks % kAllocsPerTimeCheck != 0) return st->timed_out;
  if (Vek::clock::MonotonicMicros() >= st->deadline) st->timed_out = true;
  return st->timed_out;
}

// The pool class of a block of `size` bytes; above kPoolClasses: not pooled.
size_t ClassOf(size_t size) { return size == 0 ? 1 : (size + kPoolStep - 1) / kPoolStep; }

BlockHeader*& NextOf(BlockHeader* h) { return *reinterpret_cast<BlockHeader**>(h + 1); }

BlockHeader* RawAlloc(HeapState* st, size_t size) {
  size_t cls = ClassOf(size);
  if (cls > kPoolClasses) return static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (BlockHeader* h = st->free_lists[cls]) {
    st->free_lists[cls] = NextOf(h);
    st->pooled_bytes -= cls * kPoolStep;
    return h;
  }
  return static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + cls * kPoolStep));
}

void RawFree(HeapState* st, BlockHeader* h) {
  size_t cls = ClassOf(h->size);
  if (cls <= kPoolClasses && st->pooled_bytes + cls * kPoolStep <= kMaxPooledBytes) {
    NextOf(h) = st->free_lists[cls];
    st->free_lists[cls] = h;
    st->pooled_bytes += cls * kPoolStep;
    return;
  }
  std::free(h);
}

void* CountingAlloc(void* udata, duk_size_t size) {
  auto* st = static_cast<HeapState*>(udata);
  if (PastDeadline(st)) return nullptr;
  if (size > st->cap || st->used > st->cap - size) {
    st->refused = true;
    return nullptr;
  }
  BlockHeader* h = RawAlloc(st, size);
  if (h == nullptr) {
    st->refused = true;
    return nullptr;
  }
  h->size = size;
  st->used += size;
  return h + 1;
}

void CountingFree(void* udata, void* ptr) {
  if (ptr == nullptr) return;
  auto* st = static_cast<HeapState*>(udata);
  auto* h = static_cast<BlockHeader*>(ptr) - 1;
  st->used -= h->size;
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
  if (size > old && PastDeadline(st)) return nullptr;
  if (size > old && (size - old > st->cap || st->used > st->cap - (size - old))) {
    st->refused = true;
    return nullptr;
  }
  size_t old_cls = ClassOf(old), new_cls = ClassOf(size);
  BlockHeader* n = nullptr;
  if (old_cls == new_cls && old_cls <= kPoolClasses) {
    n = h;  // the block already has room
  } else if (old_cls > kPoolClasses && new_cls > kPoolClasses) {
    n = static_cast<BlockHeader*>(std::realloc(h, sizeof(BlockHeader) + size));
  } else {
    n = RawAlloc(st, size);
    if (n != nullptr) {
      std::memcpy(n + 1, h + 1, std::min(old, static_cast<size_t>(size)));
      RawFree(st, h);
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

// dns_resolve(name): the address text, or no value when the name does not resolve.
duk_ret_t DnsResolve(duk_context* ctx) {
  if (duk_get_top(ctx) != 1 || !duk_is_string(ctx, 0)) return DUK_RET_TYPE_ERROR;
  std::string name = duk_get_string(ctx, 0);
  std::string ip = name.empty() ? FirstLocalIpv4() : ResolveIpv4(name, RemainingMicros(StateOf(ctx)));
  if (ip.empty()) return 0;
  duk_push_string(ctx, ip.c_str());
  return 1;
}

struct Compiled {
  std::string bytecode;
};

class Engine {
 public:
  Status Run(const std::string& script, const std::string& url, const std::string& host, std::string& answer,
             const Limits& limits);
  void Reset() {
    DropHeap();
    cache_.clear();
    order_.clear();
  }
  uint64_t compiles() const { return compiles_; }
  std::mutex& mu() { return mu_; }

 private:
  bool EnsureHeap();
  void DropHeap() {
    if (ctx_ != nullptr) duk_destroy_heap(ctx_);
    ctx_ = nullptr;
  }
  Status Compile(const std::string& script, std::string& bytecode);
  Status Query(const std::string& bytecode, const std::string& url, const std::string& host, std::string& answer);
  Status BoundStatus(Status otherwise) const {
    if (state_.timed_out) return Status::kTimedOut;
    if (state_.refused) return Status::kOutOfMemory;
    return otherwise;
  }

  std::mutex mu_;
  HeapState state_;
  duk_context* ctx_ = nullptr;
  std::unordered_map<std::string, Compiled> cache_;
  std::list<std::string> order_;  // most recent first
  uint64_t compiles_ = 0;
};

Engine& TheEngine() {
  static Engine* engine = new Engine();  // lives for the process; runs may happen at exit
  return *engine;
}

bool Engine::EnsureHeap() {
  if (ctx_ != nullptr) return true;
  state_.used = 0;
  ctx_ = duk_create_heap(CountingAlloc, CountingRealloc, CountingFree, &state_, FatalHandler);
  return ctx_ != nullptr;
}

// Every engine call runs inside a protected call: an error anywhere (an allocation refused at the
// cap or past the deadline included) unwinds to here instead of reaching the fatal handler.
struct CompileCall {
  const std::string* source;
  std::string* bytecode;
  bool syntax_error = false;
};

duk_ret_t CompileProtected(duk_context* ctx, void* udata) {
  auto* call = static_cast<CompileCall*>(udata);
  duk_push_string(ctx, "pac");
  if (duk_pcompile_lstring_filename(ctx, 0, call->source->data(), call->source->size()) != 0) {
    WLOG(2, "38AibNyyurl", << "pac script does not compile: " << duk_safe_to_string(ctx, -1));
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
    WLOG(2, "GFb0EkjKWRE", << "pac script failed while defining its globals: " << duk_safe_to_string(t, -1));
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
    WLOG(2, "hbiGjlvhkTp", << "FindProxyForURL threw: " << duk_safe_to_string(t, -1));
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

Status Engine::Run(const std::string& script, const std::string& url, const std::string& host, std::string& answer,
                   const Limits& limits) {
  if (script.empty()) return Status::kNoScript;
  state_.refused = false;
  state_.timed_out = false;
  if (ctx_ == nullptr) state_.cap = limits.memory_bytes;
  if (!EnsureHeap()) return Status::kOutOfMemory;
  state_.cap = state_.used + limits.memory_bytes;
  state_.refused = false;
  state_.timed_out = false;
  state_.deadline = Vek::clock::MonotonicMicros() + std::max<int64_t>(1, limits.time_micros);

  Status status = Status::kOk;
  auto it = cache_.find(script);
  if (it == cache_.end()) {
    std::string bytecode;
    status = Compile(script, bytecode);
    if (status == Status::kOk) {
      it = cache_.emplace(script, Compiled{std::move(bytecode)}).first;
      order_.push_front(script);
      while (order_.size() > kMaxCachedScripts) {
        cache_.erase(order_.back());
        order_.pop_back();
      }
    }
  } else {
    auto pos = std::find(order_.begin(), order_.end(), script);
    if (pos != order_.end()) order_.splice(order_.begin(), order_, pos);
  }
  if (status == Status::kOk) status = Query(it->second.bytecode, url, host, answer);

  state_.deadline = 0;
  if (status == Status::kTimedOut || status == Status::kOutOfMemory) {
    // What the run touched may hold the bound's leftovers: start the next run on a new heap.
    DropHeap();
  }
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

Status FindProxy(const std::string& script, const std::string& url, const std::string& host, std::string& answer,
                 const Limits& limits) {
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> lock(e.mu());
  return e.Run(script, url, host, answer, limits);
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

extern "C" int wnet_duk_exec_timeout_check(void* udata) {
  auto* st = static_cast<xqv::pac_engine::HeapState*>(udata);
  if (st == nullptr || st->deadline == 0) return 0;
  if (Vek::clock::MonotonicMicros() >= st->deadline) {
    st->timed_out = true;
    return 1;
  }
  return 0;
}

extern "C" double wnet_duk_date_now(void* /*ctx*/) {
  return static_cast<double>(Vek::clock::WallMicros() / 1000);
}
