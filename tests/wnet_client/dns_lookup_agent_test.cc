// The DNS TXT agent against dnsmasq on 127.0.0.1, a silent UDP peer, and bad settings.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/main_loop.h"
#include "loopback_port.h"
#include "server_process.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "vorltask/qxt_manager.h"
#include "wNet/client/dns_lookup_agent.h"

namespace {

using QV_webservice::DNSLookupAgent;
using QV_webservice::DNSLookupResult;

// Exercises the TXT lookup agent end to end: settings name the server, QueryTXT starts a lookup,
// and the main loop drives it until results can be taken. The peer is a real dnsmasq for answers,
// a mute UDP socket for timeouts and pending queries, or a broken server string for setup failure.
// Tests that need a server put its setting in place before they create the agent. Several also
// check that no polling task remains queued once the agent has nothing left to do.
constexpr char kDnsmasq[] = "/usr/sbin/dnsmasq";
constexpr auto kWait = std::chrono::seconds(20);

// A UDP socket on 127.0.0.1 that never answers.
class SilentUdpPeer {
 public:
  SilentUdpPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Binding to port 0 lets the system choose a free port, which getsockname reads back; on
    // failure port_ stays 0. As the socket is bound but never read, queries vanish without a
    // refusal and have to time out.
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentUdpPeer() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class DnsAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // One short try per query: a silent server ends a query quickly.
    platform::settings::Set(DNSLookupAgent::kTimeoutSettingKey, Json::Value(300));
    platform::settings::Set(DNSLookupAgent::kTriesSettingKey, Json::Value(1));
  }
  void TearDown() override { platform::settings::ClearOverrides(); }

  // dnsmasq answering TXT records of the ".test" zone on a loopback port; false when it cannot run.
  bool StartDnsmasq() {
    if (!folder_.ok()) return false;
    port_ = wnet_test::PickFreeLoopbackPort();
    wnet_test::ProcessSpec spec;
    spec.binary = kDnsmasq;
    // The options shut out the machine's own configuration, hosts file and upstream servers. With
    // --local=/test/ dnsmasq answers for that zone itself, so an unlisted name gets an immediate
    // not-found.
    spec.args = {"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--no-poll",
                 "--pid-file=", "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(port_),
                 "--local=/test/", "--user=" + std::string(getuid() == 0 ? "root" : ""),
                 "--txt-record=two.test,first string,second", "--txt-record=one.test,only"};
    // Index 10 is the --user option, which is only wanted when running as root. Inserting an
    // argument before it means changing this index.
    if (getuid() != 0) spec.args.erase(spec.args.begin() + 10);
    spec.log_file = folder_.path() + "/dnsmasq.log";
    if (!server_.Start(spec)) return false;
    if (!server_.WaitForPort(port_, std::chrono::seconds(10))) return false;
    platform::settings::Set(DNSLookupAgent::kServersSettingKey, Json::Value("127.0.0.1:" + std::to_string(port_)));
    return true;
  }

  // Runs the main loop until the agent holds `count` results, and takes them.
  std::vector<DNSLookupResult> Collect(DNSLookupAgent& agent, size_t count) {
    std::vector<DNSLookupResult> out;
    // Taking results empties the agent, so they are gathered across passes. After the time limit
    // the list may be short, which is why callers check its size first.
    loop_.RunUntil(
        [&] {
          for (auto& r : agent.TakeResults()) out.push_back(std::move(r));
          return out.size() >= count;
        },
        kWait);
    return out;
  }

  // Counts by removing: a pump task found here is taken out of the queue, so it will no longer
  // drive the agent. Use it only once the lookups should be over.
  static size_t QueuedPumpTasks(const DNSLookupAgent& agent) {
    return vorltask::GetQXTManager()->RemoveTasksByKey(vorltask::GenerateUniqueKey(agent.PumpTaskName()), 0);
  }

  // Members are destroyed in reverse order, so the server goes before the folder that holds its
  // log, and the loop goes last.
  host::MainLoop loop_;
  wnet_test::TestFolder folder_;
  wnet_test::ServerProcess server_;
  int port_ = 0;
};

TEST_F(DnsAgent, TxtStringsInOrderAndUnknownNames) {
  WNET_SKIP_UNLESS_BINARY(kDnsmasq);
  ASSERT_TRUE(StartDnsmasq()) << server_.LogText();
  DNSLookupAgent agent;
  std::atomic<int> calls{0};
  agent.SetCallback([&calls] { ++calls; });
  agent.QueryTXT("two.test", "user-two");
  agent.QueryTXT("missing.test", "user-missing");
  auto results = Collect(agent, 2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(calls.load(), 2);
  // The two answers may come in either order, so each is matched by name.
  for (const auto& r : results) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.queryId.rfind("dns_", 0), 0u);
    if (r.name == "two.test") {
      EXPECT_EQ(r.userData, "user-two");
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.txt, (std::vector<std::string>{"first string", "second"}));
    } else {
      EXPECT_EQ(r.userData, "user-missing");
      EXPECT_TRUE(r.txt.empty());
      // Zero timeouts shows that the server really answered.
      EXPECT_EQ(r.error, "looking up TXT failed: [4] Domain name not found; # of timeouts: 0");
    }
  }
  EXPECT_NE(results[0].queryId, results[1].queryId);
  // No pump task stays queued once nothing is pending.
  EXPECT_EQ(QueuedPumpTasks(agent), 0u);
  agent.Uninit();
}

TEST_F(DnsAgent, QueryFromAnotherThreadIsDrivenOnTheMainRunner) {
  WNET_SKIP_UNLESS_BINARY(kDnsmasq);
  ASSERT_TRUE(StartDnsmasq()) << server_.LogText();
  DNSLookupAgent agent;
  std::atomic<bool> calledOnMain{false};
  agent.SetCallback([&calledOnMain] {
    // The flag starts false, so a callback that never comes fails the test just as one on the
    // worker thread does.
    calledOnMain = vorltask::GetRunnerNameOfCurrentThread() == vorltask::kMainThreadRunner;
  });
  std::thread worker([&agent] { agent.QueryTXT("one.test", ""); });
  worker.join();
  auto results = Collect(agent, 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].txt, std::vector<std::string>{"only"});
  EXPECT_TRUE(calledOnMain.load());
}

TEST_F(DnsAgent, SilentServerEndsInATimeOutAndPollingStops) {
  SilentUdpPeer peer;
  ASSERT_NE(peer.port(), 0);
  platform::settings::Set(DNSLookupAgent::kServersSettingKey, Json::Value("127.0.0.1:" + std::to_string(peer.port())));
  DNSLookupAgent agent;
  agent.QueryTXT("two.test", "");
  auto results = Collect(agent, 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error.rfind("looking up TXT failed: [12] Timeout", 0), 0u) << results[0].error;
  EXPECT_EQ(QueuedPumpTasks(agent), 0u);
}

TEST_F(DnsAgent, BadServerSettingGivesAnInitialisationError) {
  platform::settings::Set(DNSLookupAgent::kServersSettingKey, Json::Value("not a server list"));
  DNSLookupAgent agent;
  int calls = 0;
  agent.SetCallback([&calls] { ++calls; });
  agent.QueryTXT("two.test", "u");
  // No loop runs here: the failure must be stored and reported before QueryTXT returns.
  auto results = agent.TakeResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results.front().error.rfind("channel_ not initialzied. Init error: ", 0), 0u) << results.front().error;
  EXPECT_NE(agent.GetLastErrorText(), "");
  EXPECT_EQ(results.front().userData, "u");
  EXPECT_EQ(calls, 1);
}

TEST_F(DnsAgent, UninitWithPendingQueriesKeepsTheirResultsAndTellsNobody) {
  SilentUdpPeer peer;
  platform::settings::Set(DNSLookupAgent::kServersSettingKey, Json::Value("127.0.0.1:" + std::to_string(peer.port())));
  DNSLookupAgent agent;
  int calls = 0;
  agent.SetCallback([&calls] { ++calls; });
  agent.QueryTXT("a.test", "");
  agent.QueryTXT("b.test", "");
  agent.Uninit();
  auto results = agent.TakeResults();
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) EXPECT_NE(r.error.find("[16]"), std::string::npos) << r.error;  // destruction
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(QueuedPumpTasks(agent), 0u);
  // A terminated agent drops new queries silently.
  agent.QueryTXT("c.test", "");
  // Gives a task queued by the dropped query a chance to run before the checks, so silence here
  // means there was none.
  loop_.RunOnce();
  EXPECT_TRUE(agent.TakeResults().empty());
  EXPECT_EQ(calls, 0);
}

TEST_F(DnsAgent, DestroyedWithoutUninitLeavesNoTaskOrLeak) {
  SilentUdpPeer peer;
  platform::settings::Set(DNSLookupAgent::kServersSettingKey, Json::Value("127.0.0.1:" + std::to_string(peer.port())));
  std::string pumpName;
  {
    DNSLookupAgent agent;
    agent.SetCallback([] { ADD_FAILURE() << "no callback after destruction"; });
    agent.QueryTXT("a.test", "");
    loop_.RunOnce();
    // The name is copied because the queue is checked after the agent is gone.
    pumpName = agent.PumpTaskName();
    // Also from another thread: the query is handed to the main runner, still queued here.
    std::thread worker([&agent] { agent.QueryTXT("b.test", ""); });
    worker.join();
  }
  EXPECT_EQ(vorltask::GetQXTManager()->RemoveTasksByKey(vorltask::GenerateUniqueKey(pumpName), 0), 0u);
  // A task left behind by either query would run here, after the agent's destruction.
  loop_.RunOnce();
}

TEST_F(DnsAgent, ConsecutiveAgentsTakeConsecutiveNumbers) {
  DNSLookupAgent first;
  DNSLookupAgent second;
  const auto number = [](const DNSLookupAgent& a) {
    // The pump task's name ends in the agent's number, so cutting off the fixed prefix leaves only
    // digits.
    return std::stoull(a.PumpTaskName().substr(std::string("DNSLookupAgentPump_dns_").size()));
  };
  EXPECT_EQ(number(second), number(first) + 1);
}

TEST_F(DnsAgent, DescriptorsAboveFdSetSizeChangeNothing) {
  WNET_SKIP_UNLESS_BINARY(kDnsmasq);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t wanted = FD_SETSIZE + 64;
  if (limit.rlim_cur < wanted) {
    if (limit.rlim_max < wanted) GTEST_SKIP() << "the descriptor limit is below " << wanted;
    limit.rlim_cur = wanted;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ASSERT_TRUE(StartDnsmasq()) << server_.LogText();
  std::vector<int> fillers;
  // open returns the lowest free number, so filling up past FD_SETSIZE forces the agent's sockets
  // above what an fd_set can hold. With FD_SETSIZE at 1024 the limit is at least 1088 and the loop
  // stops at 1032, leaving room for those sockets.
  while (true) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    if (fd >= FD_SETSIZE + 8) break;
  }
  DNSLookupAgent agent;
  agent.QueryTXT("two.test", "");
  auto results = Collect(agent, 1);
  // Closed before the assertions, as a failed ASSERT leaves the test at once.
  for (int fd : fillers) close(fd);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error, "");
  EXPECT_EQ(results[0].txt.size(), 2u);
}

}  // namespace
