/*
 * Looks up DNS TXT records through a c-ares channel driven by repeated polls that never wait.
 * QueryTXT opens the channel on demand, notes the query as pending and brings it to StartQuery;
 * Pump reposts itself while queries are pending, and OnAnswer turns the reply into a stored result
 * and calls the host back. The state sits in a block that tasks and queries share, with state_lock
 * for the channel, callback and pending set and result_lock for the results. Uninit takes the
 * channel out under the lock before it is destroyed, so later tasks find none.
 */
#include "wNet/client/dns_lookup_agent.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "ambit/log.h"
#include "settings/settings.h"
#include "vorltask/qxt_manager.h"
#include "wNet/common/event_driven_loop/task_location.h"

namespace QV_webservice {

namespace {

// DNS class IN and record type TXT.
constexpr int kClassIn = 1;
constexpr int kTypeTxt = 16;
// The longest character-string a TXT record can hold.
constexpr size_t kMaxTxtLength = 255;

std::atomic<uint64_t> g_unique_counter{0};

// Agents and queries draw from the same counter. If an agent is the first to ask, it takes "dns_0"
// for its pump task's name and its first query is "dns_1".
std::string NewUniqueName() { return "dns_" + std::to_string(g_unique_counter.fetch_add(1)); }

// c-ares's library initialisation counts calls without a lock of its own.
std::mutex g_library_lock;

int LibraryInit() {
  std::lock_guard<std::mutex> guard(g_library_lock);
  return ares_library_init(ARES_LIB_INIT_ALL);
}

void LibraryCleanup() {
  std::lock_guard<std::mutex> guard(g_library_lock);
  ares_library_cleanup();
}

std::string AresError(const char* what, int code) {
  return std::string(what) + " error: [" + std::to_string(code) + "] " + ares_strerror(code);
}

bool OnChannelRunner() { return vorltask::GetRunnerNameOfCurrentThread() == vorltask::kMainThreadRunner; }

}  // namespace

// Everything the agent's tasks and c-ares's answer handlers reach; they hold it by shared pointer,
// so none of them ever touches a destroyed agent.
struct DNSLookupAgent::Shared : std::enable_shared_from_this<DNSLookupAgent::Shared> {
  // One c-ares query in flight; c-ares owns it until the answer handler frees it.
  struct PendingQuery {
    std::string id;
    std::string name;
    std::string userData;
    // Keeps the shared block alive until the query is answered. The block stores only query ids,
    // not records, so the two don't own each other in a circle.
    std::shared_ptr<Shared> shared;
  };

  std::string last_error;
  ares_channel channel = nullptr;  // used on "main.thread.runner" only
  std::mutex state_lock;
  std::function<void()> callback;
  // Ids of queries not yet answered, including those whose task still waits for the runner. While
  // this is empty no pump is scheduled.
  std::set<std::string> pending;
  // True while a pump task is queued, so that several queries share one pump instead of starting
  // one each.
  bool pump_scheduled = false;
  // Set by Uninit and not reset afterwards; it stops new pumps, queries and notifications.
  bool terminated = false;
  // True while this agent holds one count of the c-ares library, which must be given back exactly
  // once.
  bool library_initialised = false;
  std::string pump_task_name;
  vorltask::QXTUniqueKey pump_key = vorltask::kQXTNoKey;
  // Guards the results alone. It is not taken together with state_lock, so the two have no locking
  // order to keep.
  std::mutex result_lock;
  std::list<DNSLookupResult> results;

  // Under state_lock.
  bool NeedPumpLocked() const { return !terminated && channel != nullptr && !pending.empty(); }

  void AddResult(DNSLookupResult result) {
    std::lock_guard<std::mutex> guard(result_lock);
    results.push_back(std::move(result));
  }

  void Notify() {
    // The callback is copied under the lock and called outside it. The mutex is not recursive, so
    // a callback that starts a query or replaces itself would otherwise deadlock.
    std::function<void()> copy;
    {
      std::lock_guard<std::mutex> guard(state_lock);
      if (terminated) return;
      copy = callback;
    }
    if (copy) copy();
  }

  void CancelPumpTasks() {
    // Query tasks are posted under the same key as the pump, so this also drops queries that have
    // not started yet.
    if (vorltask::IQXTManager* manager = vorltask::GetQXTManager()) manager->RemoveTasksByKey(pump_key, 1);
  }

  // Posts `work` to the channel's runner; false when it was refused.
  bool PostToChannelRunner(std::function<void()> work, int64_t delayMs, std::string_view name,
                           vorltask::QXTUniqueKeySet keys) {
    vorltask::IQXTManager* manager = vorltask::GetQXTManager();
    if (manager == nullptr) return false;
    auto task = vorltask::CreateVorlTask(
        vorltask::TaskAttr{.name = wNet::MakeTaskLocation(__FILE__, __LINE__, name),
                           .unique_key = wNet::kLibraryTaskKey,
                           .delay_ms = delayMs,
                           .keys = std::move(keys)},
        std::move(work));
    return task && manager->PostTask(vorltask::kMainThreadRunner, task);
  }

  void SchedulePump(int64_t delayMs) {
    {
      std::lock_guard<std::mutex> guard(state_lock);
      if (!NeedPumpLocked() || pump_scheduled) return;
      pump_scheduled = true;
    }
    auto self = shared_from_this();
    if (PostToChannelRunner([self] { self->Pump(); }, delayMs, "DNSLookupPump", {pump_key})) return;
    WLOG(1, "DnsPumpPost", << "DNS lookup pump could not be scheduled");
    // The result gets a fresh id, as the failure belongs to the pump and not to one query. The
    // queries themselves stay pending.
    AddResult(DNSLookupResult{NewUniqueName(), {}, {}, {}, "failed to schedule DNS lookup pump task"});
    Notify();
    std::lock_guard<std::mutex> guard(state_lock);
    pump_scheduled = false;
  }

  // One poll of the channel, without waiting: ready sockets are handled, and so are time-outs (a
  // silent server must end its queries). On the channel's runner.
  void Pump() {
    ares_channel ch = nullptr;
    {
      std::lock_guard<std::mutex> guard(state_lock);
      // Cleared before any answer handler can run, so that the SchedulePump at the end, or a query
      // started from the callback, can queue the next pump.
      pump_scheduled = false;
      if (!NeedPumpLocked()) return;
      ch = channel;
    }
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    // The low 16 bits of the mask mark sockets to read and the next 16 those to write. For
    // example, 0x10001 means that socket 0 is wanted for both, which gives POLLIN | POLLOUT below.
    const int bits = ares_getsock(ch, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool readable = ARES_GETSOCK_READABLE(bits, i);
      const bool writable = ARES_GETSOCK_WRITABLE(bits, i);
      // Slots with neither bit hold no socket and their array entry is unset, so they are skipped
      // and fds stays packed.
      if (!readable && !writable) continue;
      fds[count].fd = sockets[i];
      fds[count].events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
      fds[count].revents = 0;
      ++count;
    }
    if (count > 0 && poll(fds, count, 0) > 0) {
      for (nfds_t i = 0; i < count; ++i) {
        const short ev = fds[i].revents;
        // Errors and hang-ups are passed on as readable, so that c-ares reads the socket, sees the
        // failure and can move on with the query.
        const ares_socket_t r = (ev & (POLLIN | POLLERR | POLLHUP)) != 0 ? fds[i].fd : ARES_SOCKET_BAD;
        const ares_socket_t w = (ev & POLLOUT) != 0 ? fds[i].fd : ARES_SOCKET_BAD;
        if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(ch, r, w);
      }
    }
    ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    // Does nothing once the pending set is empty or the agent is terminated, which is how the pump
    // loop ends. A pump already queued by a callback is not doubled.
    SchedulePump(kPumpIntervalMs);
  }

  // Starts one query on the channel's runner.
  void StartQuery(PendingQuery* record) {
    ares_channel ch = nullptr;
    {
      std::lock_guard<std::mutex> guard(state_lock);
      // Uninit may have run between the posting of this task and now. The record was not yet given
      // to c-ares, so it has to be freed here.
      if (terminated || channel == nullptr) {
        pending.erase(record->id);
        delete record;
        return;
      }
      ch = channel;
    }
    // c-ares may call OnAnswer before this returns, for instance for a malformed name. So
    // state_lock must not be held here, and the record must not be touched afterwards.
    ares_query(ch, record->name.c_str(), kClassIn, kTypeTxt, &Shared::OnAnswer, record);
    SchedulePump(0);
  }

  static void OnAnswer(void* arg, int status, int timeouts, unsigned char* answer, int length) {
    // Takes the record back from c-ares. This runs once for a query, whether it was answered,
    // failed, timed out or was ended by the channel's destruction.
    auto* record = static_cast<PendingQuery*>(arg);
    Shared& self = *record->shared;
    DNSLookupResult result{record->id, record->name, record->userData, {}, {}};
    if (status != ARES_SUCCESS) {
      result.error = "looking up TXT failed: [" + std::to_string(status) + "] " + ares_strerror(status) +
                     "; # of timeouts: " + std::to_string(timeouts);
    } else {
      ares_txt_reply* reply = nullptr;
      const int rc = ares_parse_txt_reply(answer, length, &reply);
      if (rc != ARES_SUCCESS) {
        result.error = "ares_parse_txt_reply failed: [" + std::to_string(rc) + "] " + ares_strerror(rc);
      } else {
        for (ares_txt_reply* item = reply; item != nullptr; item = item->next) {
          if (item->length > kMaxTxtLength) {
            result.error = "ares_parse_txt_reply: unexpected record length " + std::to_string(item->length);
            break;
          }
          // The length is passed because TXT strings may contain zero bytes. Each character-string
          // becomes an entry of its own: a value sent as strings of 255 and 45 bytes gives two
          // entries, which the caller has to join.
          result.txt.emplace_back(reinterpret_cast<const char*>(item->txt), item->length);
        }
        ares_free_data(reply);
      }
    }
    // Stored before the notification, so that a callback which calls TakeResults finds it.
    self.AddResult(std::move(result));
    bool cancel = false;
    {
      std::lock_guard<std::mutex> guard(self.state_lock);
      self.pending.erase(record->id);
      // QueryTXT enters an id before it posts the query's task. An empty set on a live agent
      // therefore means that no waiting query is dropped by the cancel.
      cancel = self.terminated || self.pending.empty();
    }
    if (cancel) self.CancelPumpTasks();
    self.Notify();
    // Must come last: the record may hold the last reference to the block that `self` refers to.
    delete record;
  }
};

DNSLookupAgent::DNSLookupAgent()
    : shared_(std::make_shared<Shared>()), pump_task_name_("DNSLookupAgentPump_" + NewUniqueName()) {
  shared_->pump_task_name = pump_task_name_;
  shared_->pump_key = vorltask::GenerateUniqueKey(pump_task_name_);
}

DNSLookupAgent::~DNSLookupAgent() { Uninit(); }

std::string DNSLookupAgent::GetLastErrorText() {
  std::lock_guard<std::mutex> guard(shared_->state_lock);
  return shared_->last_error;
}

void DNSLookupAgent::SetCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> guard(shared_->state_lock);
  shared_->callback = std::move(callback);
}

void DNSLookupAgent::Init() {
  Shared& s = *shared_;
  std::lock_guard<std::mutex> guard(s.state_lock);
  // The lock is held through the whole setup, so of two threads calling at once the second finds
  // the first one's channel here. After a failure the channel is still null and a later call tries
  // again.
  if (s.channel != nullptr) return;
  const int libraryRc = LibraryInit();
  if (libraryRc != ARES_SUCCESS) {
    s.last_error = AresError("ares_library_init", libraryRc);
    return;
  }
  s.library_initialised = true;
  ares_channel channel = nullptr;
  ares_options options{};
  int mask = 0;
  const int64_t timeoutMs = platform::settings::GetInt(kTimeoutSettingKey, 0);
  const int64_t tries = platform::settings::GetInt(kTriesSettingKey, 0);
  // Only a value that fits an int sets its option bit. With 3000 the time-out is 3000 ms; with 0
  // the bit stays clear and c-ares ignores the field.
  if (timeoutMs > 0 && timeoutMs <= INT32_MAX) {
    options.timeout = static_cast<int>(timeoutMs);
    mask |= ARES_OPT_TIMEOUTMS;
  }
  if (tries > 0 && tries <= INT32_MAX) {
    options.tries = static_cast<int>(tries);
    mask |= ARES_OPT_TRIES;
  }
  int rc = ares_init_options(&channel, &options, mask);
  if (rc != ARES_SUCCESS) {
    s.last_error = AresError("ares_init", rc);
  } else {
    const std::string servers = platform::settings::GetString(kServersSettingKey);
    if (!servers.empty()) {
      rc = ares_set_servers_ports_csv(channel, servers.c_str());
      if (rc != ARES_SUCCESS) {
        s.last_error = AresError("ares_set_servers_ports_csv", rc);
        // The shared failure exit below only gives back the library count, so the channel has to
        // go here.
        ares_destroy(channel);
      }
    }
  }
  if (rc != ARES_SUCCESS) {
    WLOG(1, "DnsAgentIni", << s.last_error);
    LibraryCleanup();
    s.library_initialised = false;
    return;
  }
  s.channel = channel;
}

void DNSLookupAgent::QueryTXT(const std::string& name, const std::string& userData) {
  Shared& s = *shared_;
  bool haveChannel = false;
  {
    std::lock_guard<std::mutex> guard(s.state_lock);
    haveChannel = s.channel != nullptr;
  }
  // Called without the lock, because Init takes it itself. Init returns nothing, so the channel is
  // read again afterwards.
  if (!haveChannel) Init();
  std::string initError;
  {
    std::lock_guard<std::mutex> guard(s.state_lock);
    haveChannel = s.channel != nullptr;
    initError = s.last_error;
  }
  if (!haveChannel) {
    s.AddResult(DNSLookupResult{NewUniqueName(), name, userData, {}, "channel_ not initialzied. Init error: " + initError});
    s.Notify();
    return;
  }
  auto* record = new Shared::PendingQuery{NewUniqueName(), name, userData, shared_};
  {
    std::lock_guard<std::mutex> guard(s.state_lock);
    if (s.terminated) {
      delete record;
      return;
    }
    // Must precede the start of the query: OnAnswer erases the id, possibly at once, and
    // SchedulePump does nothing while the set is empty.
    s.pending.insert(record->id);
  }
  if (OnChannelRunner()) {
    s.StartQuery(record);
    return;
  }
  // The channel is driven on its runner only: the query goes there.
  // A task dropped unrun (by Uninit) frees the record with its closure.
  auto shared = shared_;
  // Copied because the record, and its id, are freed before the failure is reported.
  const std::string id = record->id;
  // A std::function must be copyable, which a closure holding a unique_ptr is not; the shared_ptr
  // around it solves that. StartQuery takes the record over through release().
  auto owned = std::make_shared<std::unique_ptr<Shared::PendingQuery>>(record);
  if (s.PostToChannelRunner([shared, owned] { shared->StartQuery(owned->release()); }, 0, "DNSLookupQuery",
                            {s.pump_key})) {
    return;
  }
  owned->reset();
  {
    std::lock_guard<std::mutex> guard(s.state_lock);
    s.pending.erase(id);
  }
  s.AddResult(DNSLookupResult{id, name, userData, {}, "failed to schedule DNS lookup pump task"});
  s.Notify();
}

std::list<DNSLookupResult> DNSLookupAgent::TakeResults() {
  std::list<DNSLookupResult> out;
  std::lock_guard<std::mutex> guard(shared_->result_lock);
  // Swapping keeps the lock short and leaves the agent an empty list, so a result is handed out
  // once.
  out.swap(shared_->results);
  return out;
}

void DNSLookupAgent::Uninit() {
  Shared& s = *shared_;
  ares_channel channel = nullptr;
  bool library = false;
  {
    std::lock_guard<std::mutex> guard(s.state_lock);
    // A repeated call ends here, which lets the destructor call Uninit again after the host did.
    if (s.terminated && s.channel == nullptr && !s.library_initialised) return;
    s.terminated = true;
    s.callback = nullptr;
    s.pump_scheduled = false;
    s.pending.clear();
    // Taken out under the lock, so that of two concurrent calls only one gets the channel and the
    // library count to release.
    channel = std::exchange(s.channel, nullptr);
    library = std::exchange(s.library_initialised, false);
  }
  s.CancelPumpTasks();
  if (channel == nullptr && !library) return;
  // Destroying the channel runs the answer handler of every outstanding query (their results are
  // kept, nobody is told); it happens on the channel's runner, after any pump running there now.
  auto release = [channel, library] {
    // The channel has to be destroyed while the library is still initialised.
    if (channel != nullptr) ares_destroy(channel);
    if (library) LibraryCleanup();
  };
  if (OnChannelRunner()) {
    release();
    return;
  }
  auto shared = shared_;  // the answer handlers reach it
  // Posted without the pump key, so that CancelPumpTasks, which answer handlers call after
  // termination, cannot remove it.
  if (!s.PostToChannelRunner([shared, release] { release(); }, 0, "DNSLookupRelease", {})) release();
}

}  // namespace QV_webservice
