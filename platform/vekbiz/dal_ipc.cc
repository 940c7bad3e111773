#include "vekbiz/dal_ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <json/json.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "ambit/log.h"
#include "settings/settings.h"

namespace ns_dal {

namespace {

// Message kinds on the wire ("t").
constexpr const char* kKindUpdate = "u";
constexpr const char* kKindSnapshotAsk = "q";
constexpr const char* kKindSnapshot = "s";

// One peer. Its socket is non-blocking: a send never waits for the peer. What the socket does not
// take at once waits in the outbox, which the sync thread writes out as the peer reads; a peer
// whose outbox would pass kMaxPeerBacklogBytes is dropped.
struct Conn {
  int fd = -1;  // closed (and -1) under write_lock, by the sync thread or Shutdown
  std::mutex write_lock;
  std::string outbox;         // under write_lock: bytes not yet written, from outbox_offset on
  size_t outbox_offset = 0;   // under write_lock
  std::atomic<bool> pending{false};  // the outbox holds bytes (the sync thread polls for writing)
  std::atomic<bool> dropped{false};  // hung up for its backlog or a write error; the sync thread closes it
  std::string inbox;          // sync thread only
};

class Hub {
 public:
  static Hub& Get() {
    static Hub* hub = new Hub();  // lives as long as the process
    return *hub;
  }

  bool AddSink(const std::string& mode, IDALIPCSink* sink) {
    {
      std::lock_guard<std::mutex> g(lock_);
      sinks_[mode] = sink;
    }
    if (!EnsureStarted()) return false;
    if (!broker_.load()) {
      Json::Value ask;
      ask["t"] = kKindSnapshotAsk;
      ask["m"] = mode;
      SendToAll(Write(ask), nullptr);
    }
    return true;
  }

  void RemoveSink(const std::string& mode, IDALIPCSink* sink) {
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = sinks_.find(mode);
      if (it != sinks_.end() && it->second == sink) sinks_.erase(it);
    }
    // A delivery in progress finishes before this returns (deliveries take deliver_lock_ first).
    std::lock_guard<std::mutex> d(deliver_lock_);
  }

  bool SyncData(const std::string& mode, const std::string& key, const std::string& data) {
    if (!running_.load()) return false;
    Json::Value msg;
    msg["t"] = kKindUpdate;
    msg["m"] = mode;
    msg["k"] = key;
    msg["d"] = data;
    std::string text = Write(msg);
    if (text.size() > IPCHelper::kMaxMessageBytes) {
      WLOG(1, "DalSend0001", << "dal: an update of " << text.size() << " bytes is over the bound and not sent");
      return false;
    }
    SendToAll(text, nullptr);
    return true;
  }

  bool IsBroker() const { return broker_.load(); }

  void Shutdown() {
    std::thread worker;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!running_.load()) {
        sinks_.clear();
        return;
      }
      running_.store(false);
      Wake();  // else the thread ends at its next poll time-out
      worker = std::move(thread_);
    }
    if (worker.joinable()) worker.join();
    std::lock_guard<std::mutex> g(lock_);
    for (auto& conn : conns_) {
      std::lock_guard<std::mutex> w(conn->write_lock);
      close(conn->fd);
      conn->fd = -1;
    }
    conns_.clear();
    if (listen_fd_ >= 0) {
      close(listen_fd_);
      listen_fd_ = -1;
      unlink(path_.c_str());
    }
    // The wake-up pipe stays for a later start: a send racing this shutdown may still write to it.
    char drain[16];
    while (read(wake_[0], drain, sizeof(drain)) > 0) {
    }
    broker_.store(false);
    sinks_.clear();
  }

 private:
  static std::string Write(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
  }

  static bool Read(const std::string& text, Json::Value& out) { return ReadBoundedJsonObject(text, out); }

  static bool SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  }

  static bool SameUser(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == getuid();
  }

  bool EnsureStarted() {
    std::lock_guard<std::mutex> g(lock_);
    if (running_.load()) return true;
    std::string refusal;
    std::string folder = platform::settings::DataFolder("dal", &refusal);
    if (folder.empty() || !platform::settings::EnsurePrivateFolder(folder, &refusal)) {
      WLOG(1, "DalStart001", << "dal: no private folder for the sync socket: " << refusal);
      return false;
    }
    path_ = folder + "/" + IPCHelper::kSocketName;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof(addr.sun_path)) {
      WLOG(1, "DalStart002", << "dal: the socket path is too long");
      return false;
    }
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    for (int attempt = 0; attempt < 3; ++attempt) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        if (!SameUser(fd)) {
          WLOG(1, "DalStart003", << "dal: the sync socket belongs to another user; not joining");
          close(fd);
          return false;
        }
        if (!SetNonBlocking(fd)) {
          close(fd);
          return false;
        }
        auto conn = std::make_shared<Conn>();
        conn->fd = fd;
        conns_.push_back(conn);
        broker_.store(false);
        return Launch();
      }
      close(fd);
      // Nobody listens: the socket is stale (the folder is ours alone) or missing; take it over.
      unlink(path_.c_str());
      int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (lfd < 0) return false;
      mode_t old_mask = umask(0177);
      int bound = bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      umask(old_mask);
      if (bound == 0 && chmod(path_.c_str(), 0600) == 0 && listen(lfd, 16) == 0) {
        listen_fd_ = lfd;
        broker_.store(true);
        return Launch();
      }
      close(lfd);  // another process bound it first: connect again
    }
    return false;
  }

  bool Launch() {
    if (wake_[0] < 0 && pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    running_.store(true);
    thread_ = std::thread([this] { Loop(); });
    return true;
  }

  void SendToAll(const std::string& text, const Conn* except) {
    std::vector<std::shared_ptr<Conn>> targets;
    {
      std::lock_guard<std::mutex> g(lock_);
      targets = conns_;
    }
    for (auto& conn : targets) {
      if (conn.get() != except) Send(*conn, text);
    }
  }

  // Queues one frame for `conn` without waiting: what the socket takes now is written at once.
  void Send(Conn& conn, const std::string& text) {
    char head[4];
    const uint32_t n = static_cast<uint32_t>(text.size());
    head[0] = static_cast<char>(n >> 24);
    head[1] = static_cast<char>(n >> 16);
    head[2] = static_cast<char>(n >> 8);
    head[3] = static_cast<char>(n);
    bool wake = false;
    {
      std::lock_guard<std::mutex> g(conn.write_lock);
      if (conn.fd < 0 || conn.dropped.load()) return;
      const size_t waiting = conn.outbox.size() - conn.outbox_offset;
      if (waiting + sizeof head + text.size() > IPCHelper::kMaxPeerBacklogBytes) {
        WLOG(1, "DalSend0002", << "dal: a peer that does not read is dropped with " << waiting
                               << " bytes waiting for it");
        HangUpLocked(conn);
        wake = true;
      } else {
        conn.outbox.append(head, sizeof head).append(text);
        if (!FlushLocked(conn)) {
          HangUpLocked(conn);
        } else if (conn.outbox_offset < conn.outbox.size()) {
          wake = !conn.pending.exchange(true);  // the sync thread now polls this peer for writing
        }
      }
    }
    if (wake) Wake();
  }

  // Writes what the socket takes of `conn`'s outbox; false on a write error. Under write_lock.
  static bool FlushLocked(Conn& conn) {
    while (conn.outbox_offset < conn.outbox.size()) {
      ssize_t w = send(conn.fd, conn.outbox.data() + conn.outbox_offset, conn.outbox.size() - conn.outbox_offset,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (w <= 0) return false;
      conn.outbox_offset += static_cast<size_t>(w);
    }
    if (conn.outbox_offset == conn.outbox.size()) {
      conn.outbox.clear();
      conn.outbox_offset = 0;
      conn.pending.store(false);
    } else if (conn.outbox_offset > conn.outbox.size() / 2) {
      conn.outbox.erase(0, conn.outbox_offset);
      conn.outbox_offset = 0;
    }
    return true;
  }

  // Ends the connection from this side; the sync thread sees it hang up and closes it. Under
  // write_lock.
  static void HangUpLocked(Conn& conn) {
    conn.dropped.store(true);
    conn.outbox.clear();
    conn.outbox_offset = 0;
    conn.pending.store(false);
    shutdown(conn.fd, SHUT_RDWR);
  }

  // Sync thread: writes what `conn` has waiting, now that its socket takes more.
  static void Flush(Conn& conn) {
    std::lock_guard<std::mutex> g(conn.write_lock);
    if (conn.fd < 0 || conn.dropped.load()) return;
    if (!FlushLocked(conn)) HangUpLocked(conn);
  }

  void Wake() {
    char byte = 1;
    if (write(wake_[1], &byte, 1) < 0) {
      // The pipe is full: a wake-up is pending anyway.
    }
  }

  void Drop(const std::shared_ptr<Conn>& conn) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (*it == conn) {
        std::lock_guard<std::mutex> w(conn->write_lock);  // no sender writes to a closed (reused) fd
        close(conn->fd);
        conn->fd = -1;
        conns_.erase(it);
        break;
      }
    }
  }

  IDALIPCSink* SinkFor(const std::string& mode) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = sinks_.find(mode);
    return it == sinks_.end() ? nullptr : it->second;
  }

  // Sync thread: one message from `from`.
  void Handle(const std::shared_ptr<Conn>& from, const std::string& text) {
    Json::Value msg;
    if (!Read(text, msg) || !msg["t"].isString() || !msg["m"].isString()) {
      WLOG(2, "DalRecv0001", << "dal: a malformed message is ignored");
      return;
    }
    const std::string kind = msg["t"].asString();
    const std::string mode = msg["m"].asString();
    std::lock_guard<std::mutex> d(deliver_lock_);
    IDALIPCSink* sink = SinkFor(mode);
    if (kind == kKindUpdate) {
      if (!msg["k"].isString() || !msg["d"].isString()) {
        WLOG(2, "DalRecv0002", << "dal: an update without key or data is ignored");
        return;
      }
      if (broker_.load()) SendToAll(text, from.get());
      if (sink != nullptr) sink->OnSyncData(mode, msg["k"].asString(), msg["d"].asString());
    } else if (kind == kKindSnapshotAsk) {
      if (sink != nullptr && sink->IsSyncEnabled()) {
        Json::Value answer;
        answer["t"] = kKindSnapshot;
        answer["m"] = mode;
        answer["d"] = sink->GetSyncData();
        Send(*from, Write(answer));
      }
    } else if (kind == kKindSnapshot) {
      if (sink != nullptr && msg["d"].isString()) sink->SetSyncData(msg["d"].asString());
    }
  }

  // Sync thread: reads what `conn` has; false when the connection goes.
  bool ReadFrom(const std::shared_ptr<Conn>& conn) {
    char buffer[65536];
    ssize_t got = recv(conn->fd, buffer, sizeof(buffer), 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got <= 0) return false;
    conn->inbox.append(buffer, static_cast<size_t>(got));
    while (conn->inbox.size() >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(conn->inbox.data());
      const size_t n = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
      if (n > IPCHelper::kMaxMessageBytes) {
        WLOG(1, "DalRecv0003", << "dal: a peer announced a message of " << n << " bytes; it is dropped");
        return false;
      }
      if (conn->inbox.size() < 4 + n) break;
      std::string text = conn->inbox.substr(4, n);
      conn->inbox.erase(0, 4 + n);
      Handle(conn, text);
    }
    return true;
  }

  void Loop() {
    while (running_.load()) {
      std::vector<std::shared_ptr<Conn>> conns;
      std::vector<pollfd> fds;
      fds.push_back(pollfd{wake_[0], POLLIN, 0});
      {
        std::lock_guard<std::mutex> g(lock_);
        if (listen_fd_ >= 0) fds.push_back(pollfd{listen_fd_, POLLIN, 0});
        conns = conns_;
      }
      const size_t first_conn = fds.size();
      for (auto& conn : conns) {
        const short events = static_cast<short>(POLLIN | (conn->pending.load() ? POLLOUT : 0));
        fds.push_back(pollfd{conn->fd, events, 0});
      }
      if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        char drain[16];
        while (read(wake_[0], drain, sizeof(drain)) > 0) {
        }
      }
      if (first_conn == 2 && (fds[1].revents & POLLIN) != 0) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          if (!SameUser(fd)) {
            WLOG(1, "DalPeer0001", << "dal: a peer of another user connected; it is dropped");
            close(fd);
          } else {
            auto conn = std::make_shared<Conn>();
            conn->fd = fd;
            std::lock_guard<std::mutex> g(lock_);
            conns_.push_back(conn);
          }
        }
      }
      for (size_t i = 0; i < conns.size(); ++i) {
        const short revents = fds[first_conn + i].revents;
        if ((revents & POLLOUT) != 0) Flush(*conns[i]);
        if (conns[i]->dropped.load()) {
          Drop(conns[i]);
          continue;
        }
        if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (!ReadFrom(conns[i])) Drop(conns[i]);
      }
    }
  }

  std::mutex lock_;
  std::mutex deliver_lock_;  // held while a sink is called
  std::map<std::string, IDALIPCSink*> sinks_;
  std::vector<std::shared_ptr<Conn>> conns_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // made once, by the first start, and kept
  std::string path_;
  std::atomic<bool> running_{false};
  std::atomic<bool> broker_{false};
  std::thread thread_;
};

}  // namespace

bool JsonTooDeep(const std::string& text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

bool ReadBoundedJsonObject(const std::string& text, Json::Value& out) {
  if (text.empty() || text.size() > IPCHelper::kMaxMessageBytes || JsonTooDeep(text, IPCHelper::kMaxJsonDepth)) {
    return false;
  }
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = IPCHelper::kMaxJsonDepth + 4;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // jsoncpp reports a passed stack limit by throwing; nothing leaves this function.
  try {
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors) && out.isObject();
  } catch (const std::exception&) {
    return false;
  }
}

bool IPCHelper::AddSink(const std::string& mode_id, IDALIPCSink* sink) {
  if (sink == nullptr) return false;
  return Hub::Get().AddSink(mode_id, sink);
}

void IPCHelper::RemoveSink(const std::string& mode_id, IDALIPCSink* sink) { Hub::Get().RemoveSink(mode_id, sink); }

bool IPCHelper::SyncData(const std::string& mode_id, const std::string& key, const std::string& data, int /*target*/) {
  return Hub::Get().SyncData(mode_id, key, data);
}

bool IPCHelper::IsBroker() { return Hub::Get().IsBroker(); }

void IPCHelper::Shutdown() { Hub::Get().Shutdown(); }

}  // namespace ns_dal
