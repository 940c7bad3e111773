// The shared proxy picture between two processes of the user: this test program runs itself a
// second time as the joining process.
#include "wNet/proxy/proxy_info_mode_legacy.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/socket.h>
#include <cerrno>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "ambit/log.h"
#include "server_process.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "vekbiz/dal_ipc.h"

namespace {

using QXProxy::qxProxyInfoModeImpl_legacy;
using VorlProxy::ProxyInfo;
using VorlProxy::ProxyServer;

// The same program holds both roles: the child test skips unless this variable is set, and the
// tests of the parent skip when it is.
constexpr const char* kChildEnv = "WNET_PROXY_SYNC_CHILD";
constexpr const char* kScript = "function FindProxyForURL(u, h) { return 'PROXY shared:3128'; }";

// Polls `condition` until it holds or 10 s pass (the other process's messages come when they come).
bool Eventually(const std::function<bool()>& condition) {
  // A steady clock keeps the limit right when the system time is changed. The condition runs on
  // the calling thread and can be asked many times, so it must be safe to repeat.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Mixes a direct entry with two kinds of proxy, so a transfer that kept only the first server, or
// lost the order or the schemes, would not compare equal.
ProxyInfo MultiServer() {
  ProxyInfo info;
  info.SetDirect();
  info.AddServer(ProxyServer(ProxyServer::SCHEME_HTTP, VorlProxy::HostPortPair("a", 80)));
  info.AddServer(ProxyServer(ProxyServer::SCHEME_SOCKS5, VorlProxy::HostPortPair("b", 1080)));
  return info;
}

// Keys of the updates that reached this process.
class KeyLog {
 public:
  void Add(const std::string& key) {
    std::lock_guard<std::mutex> g(lock_);
    keys_.insert(key);
    cv_.notify_all();
  }
  bool WaitFor(const std::string& key) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, std::chrono::seconds(10), [&] { return keys_.count(key) != 0; });
  }
  bool Has(const std::string& key) {
    std::lock_guard<std::mutex> g(lock_);
    return keys_.count(key) != 0;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::set<std::string> keys_;
};

// Built from the configured data folder, so it leads to this test's own broker only while the
// override of paths.dal is in place.
std::string SocketPath() {
  return platform::settings::DataFolder("dal") + "/" + ns_dal::IPCHelper::kSocketName;
}

// A plain connection without the helper's client code, so a test can send frames that a real peer
// would not. The caller closes the descriptor; -1 means the connection was not made.
int ConnectRaw() {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = SocketPath();
  // The extra byte copies the terminating zero along with the path.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A frame is a length of four bytes, highest byte first, and then the text: 300 goes out as 0, 0,
// 1, 44. The length is a parameter of its own, so a test can announce a size that it does not
// send.
void SendFrame(int fd, const std::string& text, uint32_t announced) {
  unsigned char head[4] = {static_cast<unsigned char>(announced >> 24), static_cast<unsigned char>(announced >> 16),
                           static_cast<unsigned char>(announced >> 8), static_cast<unsigned char>(announced)};
  // MSG_NOSIGNAL turns writing to a closed peer into an error; without it the signal would end the
  // test program.
  ASSERT_EQ(send(fd, head, 4, MSG_NOSIGNAL), 4);
  if (!text.empty()) {
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
}

// The data is itself JSON text but travels as a string inside the message, so it is escaped here
// and parsed a second time by the receiver.
std::string UpdateFrame(const std::string& key, const std::string& data) {
  Json::Value msg;
  msg["t"] = "u";
  msg["m"] = ns_dal::kProxyInfoModeId;
  msg["k"] = key;
  msg["d"] = data;
  return Json::writeString(Json::StreamWriterBuilder(), msg);
}

// The flag is sent as the text "true" or "false", not as a JSON boolean.
std::string SocksOp(bool on) {
  return std::string("{\"operation\":\"setPacSocksFlag\",\"hasSocks\":\"") + (on ? "true" : "false") + "\"}";
}

const std::string kSocksKey = std::string(ns_dal::kProxyConfigField) + "_pac_socks";
const std::string kHostKey = ns_dal::kProxyHostCacheField;

// The joining process: runs only when started by ProxySync below.
TEST(ProxySyncChild, JoinReadAndWrite) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "runs as the second process of ProxySync";
  auto& modes = qxProxyInfoModeImpl_legacy::instance();
  // The parent already holds the socket, so this process has to come in as a joiner.
  ASSERT_FALSE(ns_dal::IPCHelper::IsBroker());
  auto* config = modes.GetConfigMode();
  // Joining returns before the shared state has arrived, so the first value is polled for; the
  // checks after it compare with what the parent stored before starting this process.
  ASSERT_TRUE(Eventually([&] { return !config->GetPacUrl().empty(); })) << "no snapshot came";
  EXPECT_EQ(config->GetPacUrl(), "http://127.0.0.1:9/shared.pac");
  EXPECT_EQ(config->GetPacContent(), kScript);
  EXPECT_TRUE(config->GetAutoDetect());
  ProxyInfo info;
  // The snapshot's parts are applied one after the other.
  ASSERT_TRUE(Eventually([&] { return modes.GetHostCacheMode()->Lookup("h.example", info); }));
  EXPECT_EQ(info.servers(), MultiServer().servers());
  // This write and the store below are the two updates the parent waits for, by the keys of the
  // flag and of the host cache.
  config->SetPacSocksFlag(true);
  ProxyInfo mine;
  mine.SetSingleServer(ProxyServer(ProxyServer::SCHEME_HTTPS, VorlProxy::HostPortPair("c", 443)));
  modes.GetHostCacheMode()->Store("c.example", mine);
  ns_dal::IPCHelper::Shutdown();
}

class ProxySync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    ASSERT_TRUE(sync_.ok());
    dal_dir_ = sync_.path();
    // The child reads the folder from this file, and this process takes it from the override
    // below. Both have to name the same folder or the two would never meet. The path is pasted in
    // unescaped, so it must be free of quotes and backslashes.
    ASSERT_TRUE(folder_.WriteFile("settings.json", "{\"paths\": {\"dal\": \"" + dal_dir_ + "\"}}"));
    platform::settings::Set("paths.dal", dal_dir_);
  }
  void TearDown() override {
    platform::settings::ClearOverrides();
  }
  wnet_test::TestFolder folder_{"sync"};
  wnet_test::PrivateSyncFolder sync_;
  std::string dal_dir_;
};

TEST_F(ProxySync, TwoProcessesShareConfigurationPacTextAndHostCacheAndRefuseBadPeers) {
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP();
  auto& modes = qxProxyInfoModeImpl_legacy::instance();
  // Has to hold before the child is started, since the child expects to find a broker and not to
  // become one.
  ASSERT_TRUE(ns_dal::IPCHelper::IsBroker());
  KeyLog keys;
  // The listener refers to keys, a local variable, so it may not be called any more once this test
  // has returned; the Shutdown() at the end comes before that.
  modes.AddListener(ns_dal::kProxyInfoModeId, [&](const std::string& key) { keys.Add(key); });
  struct stat st {};
  ASSERT_EQ(stat(SocketPath().c_str(), &st), 0);
  // Only the owner may open the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  VorlProxy::ProxyConfig config;
  config.set_auto_detect(true);
  config.set_pac_url(VorlProxy::GURL("http://127.0.0.1:9/shared.pac"));
  config.setPacContent(kScript);
  ASSERT_TRUE(modes.GetConfigMode()->SetConfig(config));
  // Configuration and host entry are both stored before the child starts, so they reach it as part
  // of the snapshot and not as later updates.
  modes.GetHostCacheMode()->Store("h.example", MultiServer());
  // A process that only writes keeps reading its own copy.
  EXPECT_FALSE(modes.GetConfigMode()->GetPacSocksFlag());

  wnet_test::ServerProcess child;
  wnet_test::ProcessSpec spec;
  spec.binary = "/proc/self/exe";
  {
    char exe[4096];
    // readlink adds no terminating zero, so the text is taken by the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    spec.binary.assign(exe, static_cast<size_t>(n));
  }
  spec.args = {"--gtest_filter=ProxySyncChild.JoinReadAndWrite"};
  // The first entry turns the skipped test into the joining process, the second leads it to the
  // settings file with the shared folder.
  spec.env = {std::string(kChildEnv) + "=1", "WNET_SETTINGS=" + folder_.File("settings.json")};
  spec.log_file = folder_.File("child.log");
  ASSERT_TRUE(child.Start(spec));
  ASSERT_TRUE(child.WaitForExit(std::chrono::seconds(60))) << child.LogText();
  const int status = child.Stop();
  // A child test that was skipped would exit with 0 as well; the waits for its two keys below rule
  // that out.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.LogText();

  ASSERT_TRUE(keys.WaitFor(kSocksKey));
  ASSERT_TRUE(keys.WaitFor(kHostKey));
  // Was false before the child ran. It is read without polling, so this counts on the listener
  // being told only after the update is in place.
  EXPECT_TRUE(modes.GetConfigMode()->GetPacSocksFlag());
  ProxyInfo from_child;
  ASSERT_TRUE(modes.GetHostCacheMode()->Lookup("c.example", from_child));
  ASSERT_EQ(from_child.servers().size(), 1u);
  EXPECT_EQ(from_child.servers()[0], ProxyServer(ProxyServer::SCHEME_HTTPS, VorlProxy::HostPortPair("c", 443)));

  // Malformed, too deep and oversized messages are dropped; the sync goes on.
  int fd = ConnectRaw();
  ASSERT_GE(fd, 0);
  // The four bad messages and the good one share a connection. The good one can take effect only
  // if the broker skipped exactly the announced bytes each time and kept the peer.
  SendFrame(fd, "{not json", 9);
  SendFrame(fd, "", 0);
  // The brackets sit inside the data string, so the message itself is shallow and only the second
  // parse meets the depth of 40.
  std::string deep = UpdateFrame(kSocksKey, std::string(40, '[') + std::string(40, ']'));
  SendFrame(fd, deep, static_cast<uint32_t>(deep.size()));
  // Here the depth is in the message itself, so the first parse has to refuse it.
  std::string nested = "{\"t\":\"u\",\"m\":\"x\",\"k\":" + std::string(30, '[') + std::string(30, ']') + "}";
  SendFrame(fd, nested, static_cast<uint32_t>(nested.size()));
  // The child left the flag on, so switching it off is a change that can be seen.
  std::string off = UpdateFrame(kSocksKey, SocksOp(false));
  SendFrame(fd, off, static_cast<uint32_t>(off.size()));
  ASSERT_TRUE(Eventually([&] { return !modes.GetConfigMode()->GetPacSocksFlag(); }));
  // Only the header is sent. One byte over the limit has to be enough for the broker to hang up,
  // without waiting for the rest.
  SendFrame(fd, "", static_cast<uint32_t>(ns_dal::IPCHelper::kMaxMessageBytes + 1));
  char byte = 0;
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "the peer announcing an oversized message is dropped";
  close(fd);

  // A peer of another user is refused even when the folder lets it reach the socket.
  if (geteuid() == 0) {
    // Only root can take on another user id, hence the check above. Opening the folder and the
    // socket to others leaves the broker's own look at its peer as the one thing that can refuse
    // the connection.
    ASSERT_EQ(chmod(dal_dir_.c_str(), 0711), 0);
    ASSERT_EQ(chmod(SocketPath().c_str(), 0666), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group has to change first, because after giving up the root user the process may no
      // longer do so. _exit leaves the forked copy without running the test program's exit work,
      // and its codes 2, 3 and 4 tell which step went wrong.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      int peer = ConnectRaw();
      if (peer < 0) _exit(3);
      std::string on = UpdateFrame(kSocksKey, SocksOp(true));
      // The two high bytes are zero because this frame is far below 65536 bytes.
      unsigned char head[4] = {0, 0, static_cast<unsigned char>(on.size() >> 8), static_cast<unsigned char>(on.size())};
      // A send that fails means the broker has already hung up, which is the refusal wanted here.
      if (send(peer, head, 4, MSG_NOSIGNAL) != 4 || send(peer, on.data(), on.size(), MSG_NOSIGNAL) < 0) _exit(0);
      // The broker hangs up: an orderly end, or a reset when it closed with our frame still unread.
      char b = 0;
      const ssize_t got = recv(peer, &b, 1, 0);
      _exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 4);
    }
    int child_status = 0;
    ASSERT_EQ(waitpid(pid, &child_status, 0), pid);
    EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0) << child_status;
    ASSERT_EQ(chmod(dal_dir_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(SocketPath().c_str(), 0600), 0);
    // A same-user update sent after it is applied, the other user's never was.
    int same = ConnectRaw();
    ASSERT_GE(same, 0);
    std::string still_off = UpdateFrame(kSocksKey, SocksOp(false));
    SendFrame(same, still_off, static_cast<uint32_t>(still_off.size()));
    // Sent after the other frame on the same connection, so once this flag is seen, the frame
    // before it has been handled as well.
    std::string probe = UpdateFrame(std::string(ns_dal::kProxyConfigField) + "_ff_auto_detect",
                                    "{\"operation\":\"setFFAutoDetect\",\"ffAutoDetect\":\"true\"}");
    SendFrame(same, probe, static_cast<uint32_t>(probe.size()));
    ASSERT_TRUE(Eventually([&] { return modes.GetConfigMode()->GetFFAutoDetect(); }));
    EXPECT_FALSE(modes.GetConfigMode()->GetPacSocksFlag());
    close(same);
  }
  // Ends this broker so that the next test can start its own in a new folder.
  ns_dal::IPCHelper::Shutdown();
}

// A same-user peer that never reads holds no sender: sends return at once, the process's own
// getters are never held behind them, the peer is dropped (and logged) once the bytes waiting for it
// pass the bound, and a peer that reads gets every update whole.
TEST_F(ProxySync, AStuckPeerHoldsNoSenderAndIsDroppedPastItsBacklog) {
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP();
  auto dal = std::make_shared<ns_dal::wDALProxyInfoMode_legacy>(true);
  ASSERT_TRUE(ns_dal::IPCHelper::IsBroker());
  QXProxy::qxProxyConfigMode_legacy config;
  config.AttachDAL(dal);
  // Neither connection uses the helper's client side. This one is not read until the senders are
  // done, while the other is read all the time by the thread below.
  const int stuck = ConnectRaw();
  const int reader = ConnectRaw();
  ASSERT_GE(stuck, 0);
  ASSERT_GE(reader, 0);

  // Updates of 1 MiB, past the bound of what may wait for one peer in all: most sent directly,
  // the last through the configuration mode while its getters are asked.
  constexpr size_t kUpdateBytes = 1u << 20;
  // Rounding down and adding 4 puts the total more than 3 MiB over the bound: a bound of 8 MiB,
  // for instance, would give 12 updates.
  constexpr int kUpdates = static_cast<int>(ns_dal::IPCHelper::kMaxPeerBacklogBytes / kUpdateBytes) + 4;
  constexpr int kModeUpdates = 3;
  const std::string marker(kUpdateBytes, 'p');

  // The reading peer counts the whole frames that carry an update.
  std::atomic<int> received{0};
  std::thread read_thread([&] {
    // If updates go missing, the thread gives up after 60 s without data. The join then still
    // returns and the count below fails instead of the test hanging.
    timeval timeout{60, 0};
    setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string inbox;
    std::vector<char> block(1u << 20);
    while (received.load() < kUpdates) {
      const ssize_t got = recv(reader, block.data(), block.size(), 0);
      if (got <= 0) return;
      inbox.append(block.data(), static_cast<size_t>(got));
      size_t at = 0;
      // One recv can end in the middle of a frame or bring several. With 10 bytes waiting and a
      // length of 20, 10 is less than 24, so the loop stops and keeps them for the next round.
      while (inbox.size() - at >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(inbox.data() + at);
        // Widened before shifting, because a byte of 128 or more moved up by 24 bits would not fit
        // an int.
        const size_t n = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
        if (inbox.size() - at < 4 + n) break;
        // Counts only frames with the long marker, so other messages do not add to the total. The
        // letter p needs no escaping in JSON and so arrives in one piece.
        if (std::string_view(inbox).substr(at + 4, n).find(marker) != std::string_view::npos) ++received;
        at += 4 + n;
      }
      // Removes only the frames already handled; a partial frame stays at the front.
      inbox.erase(0, at);
    }
  });

  // The sender and a getter beside it, watched: were they held by the stuck peer (no step of
  // either for kStuck), the peer is closed to let them go.
  constexpr auto kStuck = std::chrono::seconds(15);
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  // Raised by both threads after each finished call and read by the watcher, which needs only to
  // see that it changes.
  std::atomic<int> steps{0};
  auto finished = [&] {
    std::lock_guard<std::mutex> g(mu);
    ++done;
    cv.notify_all();
  };
  std::thread push_thread([&] {
    for (int i = 0; i < kUpdates - kModeUpdates; ++i, ++steps) {
      EXPECT_TRUE(ns_dal::IPCHelper::SyncData("test.mode.stuck", "k", marker + std::to_string(i), -1));
    }
    // The last updates go through the configuration mode because the other thread is asking that
    // same object for its content.
    for (int i = 0; i < kModeUpdates; ++i, ++steps) config.SetPacContent(marker + std::to_string(i));
    finished();
  });
  std::thread get_thread([&] {
    for (int i = 0; i < 200; ++i, ++steps) (void)config.GetPacContent();
    finished();
  });
  bool in_time = false;
  {
    std::unique_lock<std::mutex> g(mu);
    // Differs from the starting value of steps, so the first round always notes a time.
    int seen = -1;
    auto last_step = std::chrono::steady_clock::now();
    // Looks every 100 ms and gives up only after 15 s without a step, not after a fixed total, so
    // a slow machine passes as long as something moves.
    while (!(in_time = cv.wait_for(g, std::chrono::milliseconds(100), [&] { return done == 2; }))) {
      const auto now = std::chrono::steady_clock::now();
      if (steps.load() != seen) {
        seen = steps.load();
        last_step = now;
      } else if (now - last_step > kStuck) {
        break;
      }
    }
  }
  // Has to come before the joins, which would otherwise wait for threads that are still held.
  // shutdown keeps the descriptor valid for the reads further down.
  if (!in_time) shutdown(stuck, SHUT_RDWR);
  push_thread.join();
  get_thread.join();
  EXPECT_TRUE(in_time) << "a send or a getter waited for a peer that does not read";

  read_thread.join();
  EXPECT_EQ(received.load(), kUpdates);
  // The stuck peer finds what its socket held, then the end.
  timeval timeout{10, 0};
  // If the broker never hung up, the read would end after 10 s with another error, and the
  // expectation below would fail.
  setsockopt(stuck, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  char block[65536];
  ssize_t got = 0;
  while ((got = recv(stuck, block, sizeof(block), 0)) > 0) {
  }
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "errno " << errno;
  // When the watcher had to cut the connection itself, the broker had no reason to write this
  // line, so it is looked for only after a normal run.
  if (in_time) {
    bool logged = false;
    for (const auto& line : ambit::MemoryLogSnapshot()) {
      logged = logged || line.message.find("a peer that does not read is dropped") != std::string::npos;
    }
    EXPECT_TRUE(logged);
  }
  close(stuck);
  close(reader);
  // Detached before this reference is given up and the helper is shut down, so the configuration
  // no longer points at a sharing layer that is going away.
  config.AttachDAL(nullptr);
  dal.reset();
  ns_dal::IPCHelper::Shutdown();
}

TEST(ProxySyncTexts, HostCacheCarriesTheWholeList) {
  ns_dal::HostCacheMap map;
  map["h"] = MultiServer();
  ProxyInfo empty;
  map["e"] = empty;
  ns_dal::HostCacheMap back;
  ASSERT_TRUE(ns_dal::TextToHostCache(ns_dal::HostCacheToText(map), back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back["h"].servers(), MultiServer().servers());
  // An entry without servers does not come back empty: it is read as one direct server.
  ASSERT_EQ(back["e"].servers().size(), 1u);
  EXPECT_TRUE(back["e"].servers()[0].is_direct());
  // A text with the first-server members only still reads.
  ASSERT_TRUE(ns_dal::TextToHostCache(
      "{\"cache_list\":[{\"host\":\"x\",\"proxy_host\":\"p\",\"proxy_port\":8080,\"proxy_type\":4},"
      "{\"host\":\"y\",\"proxy_host\":\"\",\"proxy_port\":0,\"proxy_type\":2},{\"host\":\"z\"}]}",
      back));
  // The entries h and e from before are gone, so reading replaces the map instead of adding to it.
  // z is left out because it names no proxy at all; type 4 gives HTTP for x and type 2 gives
  // direct for y.
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back["x"].servers()[0], ProxyServer(ProxyServer::SCHEME_HTTP, VorlProxy::HostPortPair("p", 8080)));
  EXPECT_TRUE(back["y"].servers()[0].is_direct());
  EXPECT_FALSE(ns_dal::TextToHostCache("", back));
  // Valid JSON that is not an object is refused just like empty text.
  EXPECT_FALSE(ns_dal::TextToHostCache("[1]", back));
}

TEST(ProxySyncTexts, ConfigurationRoundTrip) {
  VorlProxy::ProxyConfig config;
  config.set_auto_detect(true);
  config.set_pac_url(VorlProxy::GURL("http://p/x.pac"));
  config.setPacContent("script");
  config.proxy_rules().ParseRulesText("http=h:80;https=s:443");
  config.proxy_rules().bypass_rules = "*.corp";
  VorlProxy::ProxyConfig back;
  ASSERT_TRUE(ns_dal::TextToProxyConfig(ns_dal::ProxyConfigToText(config), back));
  EXPECT_TRUE(back.Equals(config));
  // Checked apart from Equals(), so the script text is covered whether or not that comparison
  // looks at it.
  EXPECT_EQ(back.getPacContent(), "script");
  EXPECT_FALSE(ns_dal::TextToProxyConfig("nope", back));
}

TEST(ProxySyncTexts, SnapshotAndFlagsAreReadStrictly) {
  // Updates are handed to this object directly, so the test needs no second process.
  ns_dal::wDALProxyInfoMode_legacy dal(false);
  dal.OnSyncData(ns_dal::kProxyInfoModeId, kSocksKey, SocksOp(true));
  bool socks = false;
  ASSERT_TRUE(dal.GetSharedPacSocksFlag(socks));
  EXPECT_TRUE(socks);
  dal.OnSyncData(ns_dal::kProxyInfoModeId, kSocksKey, "{\"operation\":\"setPacSocksFlag\",\"hasSocks\":\"TRUE\"}");
  ASSERT_TRUE(dal.GetSharedPacSocksFlag(socks));
  // Only the exact lower-case text counts as true. The call still succeeds, so "TRUE" overwrites
  // the earlier true with false instead of being ignored.
  EXPECT_FALSE(socks);
  // A snapshot without the host cache key leaves the shared map as it was.
  ns_dal::HostCacheMap map;
  // False here means that no map has been shared yet, which is different from a shared map without
  // entries.
  EXPECT_FALSE(dal.GetSharedHostCacheMap(map));
  ns_dal::wDALProxyInfoMode_legacy other(false);
  other.PushHostCacheMap({{"h", MultiServer()}});
  // The snapshot of one object is fed to the other, which checks writing and reading of the format
  // against each other.
  dal.SetSyncData(other.GetSyncData());
  ASSERT_TRUE(dal.GetSharedHostCacheMap(map));
  EXPECT_EQ(map["h"].servers(), MultiServer().servers());
  dal.SetSyncData("{\"dal.field.id.ProxyInfoMode.ProxyConfigMode.Legacy_pac_url\":"
                  "{\"operation\":\"setPacUrl\",\"url\":\"http://n/x.pac\"}}");
  ASSERT_TRUE(dal.GetSharedHostCacheMap(map));
  // Still the one entry h, although the second snapshot brought only the script address: a
  // snapshot updates the parts it names.
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(dal.SharedPacUrl().value_or(""), "http://n/x.pac");
}

}  // namespace
