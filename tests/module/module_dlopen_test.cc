// libwNet.so loaded with dlopen the way the host loads it, through the one shared platform: the
// exports' edge cases, the class-id table, the host notifications by exact id, GET entities emitted
// on the main thread and from another runner completing with their callbacks on their runners, and
// the library's dynamic symbols.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ambit/log.h"
#include "host/host_message.h"
#include "host/idle_handler.h"
#include "host/main_loop.h"
#include "loopback_http_server.h"
#include "module_host.h"
#include "raw_socket_peer.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "veklib/utf8.h"
#include "vorltask/qxt_manager.h"
#include "wNet/RequestHub/web_rate_limit.h"
#include "wNet/client/callbackable_entity.h"
#include "wNet/client/client_faces.h"
#include "wNet/websocket/sse_message_service.h"

// What libcurl's global clean-up found when TermModule called it: the test program's definition
// stands in front of libcurl's (the program exports it), records, then runs the real one.
namespace cleanup_probe {
std::atomic<int> calls{0};
std::atomic<int> workers_alive{-1};
std::atomic<bool> log_open{false};

// Threads of this process whose name starts with `prefix`.
int CountThreads(const std::string& prefix) {
  int count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}
}  // namespace cleanup_probe

extern "C" __attribute__((visibility("default"))) void curl_global_cleanup(void) {
  cleanup_probe::calls++;
  cleanup_probe::workers_alive = cleanup_probe::CountThreads("Http-Request");

  cleanup_probe::log_open = !ambit_log_file_path().empty();
  using Cleanup = void (*)();
  static const auto real = reinterpret_cast<Cleanup>(::dlsym(RTLD_NEXT, "curl_global_cleanup"));
  if (real != nullptr) real();
}

namespace {

using QV_webservice::CallbackableEntity;
using QV_webservice::wNetHttpRequestEntity;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

constexpr auto kWait = std::chrono::seconds(30);

constexpr const char* kClassIds[] = {
    "vorlus.class.IWNetAPI",
    "vorlus.class.Internal.IWNetAPI",
    "vorlus.class.CLASS_ID_IQVIdleHandler",
    "vorlus.class.AppListener.IWNetAPI",
    "vorlus.class.wnet.httprequestfactory",
    "vorlus.class.wnet.urlrequestutil",
    "vorlus.class.INetEventRecordAPI",
    "vorlus.class.IRequestInfoRecordingAPI",
    "vorlus.class.IFileXferClient",
    "vorlus.class.ISseMessageService",
    "com.vorl.module.wNet.RateLimitTestHook",
    "com.vorl.module.wNet.WebRateLimit",
};

class ModuleDlopen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    platform::settings::Set("paths.log", folder_.File("log"));
    ASSERT_TRUE(host_.Load(WNET_LIBRARY_FILE)) << host_.error();
  }

  bool Start() {
    if (!host_.Init()) return false;
    client_ = host_.FaceAs<wNet::IUrlRequestClient>("vorlus.class.IWNetAPI");
    auto* idle = host_.FaceAs<Vek::IQVIdleHandler>("vorlus.class.CLASS_ID_IQVIdleHandler");
    if (client_ == nullptr || idle == nullptr) return false;
    loop_.SetIdleCallback([idle] { idle->OnIdle(); });
    return true;
  }

  // Ends the module as the host does; the loop no longer calls its heartbeat.
  int Term(bool notify = true) {
    loop_.SetIdleCallback({});
    return host_.Term(notify);
  }

  wnet_test::TestFolder folder_{"module-dlopen"};
  host::MainLoop loop_;
  host::ModuleHost host_;
  wNet::IUrlRequestClient* client_ = nullptr;
};

// What a GET entity's callback saw.
struct Delivery {
  std::atomic<bool> done{false};
  std::string runner;  // the runner the callback ran on
  int status = 0;
  int curl_result = -1;
  int succeeded = -1;
  std::string body;
};

wNetHttpRequestEntity* MakeGet(const std::string& url, int threadMode, Delivery& delivery) {
  auto* entity = new wNetHttpRequestEntity();
  entity->AddRef();
  entity->url = Vek::Utf8ToWide(url);
  entity->callback_thread_mode = threadMode;
  entity->handler = [&delivery](wNetHttpRequestEntity& e) {
    delivery.runner = vorltask::GetRunnerNameOfCurrentThread();
    delivery.status = e.http_status;
    delivery.curl_result = e.response.curl_result;
    delivery.succeeded = e.succeeded;
    delivery.body.assign(e.response.Body() != nullptr ? e.response.Body() : "", e.response.BodyLength());
    delivery.done = true;
  };
  return entity;
}

// Hears one event stream: its events (on a worker) and its end (on the main thread).
class StreamListener : public wNet::ISSeServiceListener {
 public:
  void OnSseMessage(const Vek::CStringT<wchar_t>&, const std::string& data) override {
    std::lock_guard hold(lock);
    events.push_back(data);
  }
  void OnSseStreamEnd(int32_t, bool success, const Vek::CStringT<wchar_t>& requestId) override {
    ended_well = success;
    end_id = requestId;
    ends.fetch_add(1);
  }
  std::mutex lock;
  std::vector<std::string> events;
  std::atomic<int> ends{0};
  bool ended_well = false;
  Vek::CStringT<wchar_t> end_id;
};

TEST(ModuleExports, BeforeAnyModuleResumeFileRemovalAnswersMinusTwoAndTermOfNullMinusOne) {
  host::ModuleHost host;
  ASSERT_TRUE(host.Load(WNET_LIBRARY_FILE)) << host.error();
  EXPECT_EQ(host.remove_resume_file()(Vek::CStringT<wchar_t>(L"/tmp/absent.bin")), -2);
  EXPECT_EQ(host.term_module()(nullptr), -1);
}

TEST_F(ModuleDlopen, TheModuleFaceSitsAtTheStartAndEveryClassIdGivesItsOwnFace) {
  ASSERT_TRUE(Start()) << host_.error();
  EXPECT_EQ(Vek::VekMQ_GetService()->GetModule("com.vorl.module.wNet"), host_.module());
  EXPECT_STREQ(host_.module()->GetModuleName(), "com.vorl.module.wNet");

  std::vector<void*> faces;
  for (const char* id : kClassIds) {
    void* face = host_.Face(id);
    ASSERT_NE(face, nullptr) << id;
    EXPECT_EQ(host_.Face(id), face) << id << " gives the same face on every call";
    faces.push_back(face);
  }
  // The client's faces are distinct bases; the recorder's two faces are distinct too.
  for (size_t i = 0; i < faces.size(); ++i) {
    for (size_t j = i + 1; j < faces.size(); ++j) EXPECT_NE(faces[i], faces[j]) << kClassIds[i] << " " << kClassIds[j];
  }
  for (const char* unknown : {"", "vorlus.class.IWNetAP", "vorlus.class.IWNetAPI ", "VORLUS.CLASS.IWNETAPI",
                              "com.vorl.module.wNet"}) {
    EXPECT_EQ(host_.Face(unknown), nullptr) << unknown;
  }
  EXPECT_EQ(host_.module()->GetInterface(nullptr), nullptr);
  // The unused slots keep their answers.
  EXPECT_EQ(host_.module()->Reserved4(), 0);
  EXPECT_EQ(host_.module()->Reserved5(), 0);
  EXPECT_FALSE(host_.module()->Reserved7());
  EXPECT_EQ(Term(), 0);
}

// The rate-limit service and its test hook, as another module of the host reaches them: the hook
// plants a retry wait, the service refuses that path (also from another thread) and frees it after
// a reset; both faces stay the same object for the process.
TEST_F(ModuleDlopen, TheRateLimitServiceAndHookFacesWorkTogether) {
  ASSERT_TRUE(Start()) << host_.error();
  auto* web = host_.FaceAs<wNet::ratelimit::IWebRateLimit>("com.vorl.module.wNet.WebRateLimit");
  auto* hook = host_.FaceAs<wNet::ratelimit::IRateLimitTestHook>("com.vorl.module.wNet.RateLimitTestHook");
  ASSERT_NE(web, nullptr);
  ASSERT_NE(hook, nullptr);
  hook->Reset();
  hook->SetServerLimitingOverride(0);
  EXPECT_FALSE(web->IsServerLimitingEnabled());
  hook->SetServerLimitingOverride(1);
  EXPECT_TRUE(web->IsServerLimitingEnabled());
  hook->InjectRetryAfter("/api/log", "127.0.0.1", 1, 60'000);
  hook->InjectRetryAfter(nullptr, nullptr, 0, 1);  // null texts read as empty: harmless
  wNet::RateLimitDecision decision;
  EXPECT_TRUE(web->CheckRequest("http://127.0.0.1:9/api/log", decision));
  EXPECT_EQ(decision.blocked, 1);
  EXPECT_EQ(decision.reason, wNet::RateLimitReason_RetryWaiting);
  EXPECT_GT(decision.retry_after_ms, 0);
  EXPECT_LE(decision.retry_after_ms, 60'000);
  EXPECT_FALSE(web->CheckRequest("http://127.0.0.1:9/api/other", decision));
  EXPECT_EQ(decision.blocked, 0);
  bool blocked_elsewhere = false;
  std::thread other([&] {
    wNet::RateLimitDecision seen;
    blocked_elsewhere = web->CheckRequest("http://127.0.0.1:9/api/log", seen);
  });
  other.join();
  EXPECT_TRUE(blocked_elsewhere);
  // A response carrying a server limit is taken; one without limit information is not.
  EXPECT_TRUE(web->OnResponse({429, "http://127.0.0.1:9/api/up", {{"qx-ratelimit-version", "1"}, {"Retry-After", "5"}}}));
  EXPECT_FALSE(web->OnResponse({200, "http://127.0.0.1:9/api/up", {}}));
  hook->Reset();
  EXPECT_EQ(hook->GetRejectCount(), 0);
  EXPECT_EQ(hook->GetLastRejectErrorCode(), 0);
  EXPECT_FALSE(web->IsServerLimitingEnabled());
  hook->SetServerLimitingOverride(1);
  EXPECT_FALSE(web->CheckRequest("http://127.0.0.1:9/api/log", decision));
  hook->Reset();
  EXPECT_EQ(Term(), 0);
}

TEST_F(ModuleDlopen, AnEventStreamThroughTheServiceFace) {
  ASSERT_TRUE(Start()) << host_.error();
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/events",
                     ScriptedResponse::Text(200, "data: {\"a\":1}\n\ndata: words\n\ndata: [2]\n\n", "text/event-stream")
                         .Chunked(5));
  auto* service = host_.FaceAs<wNet::ISseMessageService>("vorlus.class.ISseMessageService");
  ASSERT_NE(service, nullptr);
  xqv::ref_auto_ptr<StreamListener> listener(new StreamListener());
  Vek::CStringT<wchar_t> id;
  ASSERT_TRUE(service->RequestSseMessage(Vek::Utf8ToWide(server.Url("/events")), id, listener, {{L"k", L"v w"}}, {}));
  ASSERT_TRUE(loop_.RunUntil([&] { return listener->ends.load() == 1; }, kWait));
  {
    std::lock_guard hold(listener->lock);
    EXPECT_EQ(listener->events, (std::vector<std::string>{"{\"a\":1}", "[2]"}));
  }
  EXPECT_TRUE(listener->ended_well);
  EXPECT_EQ(listener->end_id, id);
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/events?k=v%20w");
  EXPECT_EQ(Term(), 0);
}

TEST_F(ModuleDlopen, NotificationsActOnlyOnTheirExactIds) {
  ASSERT_TRUE(Start()) << host_.error();
  EXPECT_EQ(host_.Notify(nullptr), 4);
  EXPECT_EQ(host_.Notify("com.Vorl.app.mainboard.notifyAfterInit"), 0);
  EXPECT_EQ(host_.Notify("com.Vorl.app.mainboard.unknownNotification"), 0);

  // The host records: parsable ones answer 0, the rest 7, and nothing changes either way.
  Vek::VekMQ_Msg network = Vek::MakeNetworkStateChangedMsg(1, false);
  Vek::VekMQ_Msg active = Vek::MakeAppActiveMsg(0);
  Vek::VekMQ_Msg inactive = Vek::MakeAppInActiveMsg(0);
  Vek::VekMQ_Msg shortNetwork = network;
  shortNetwork.body.resize(3);
  struct Row {
    const char* id;
    Vek::VekMQ_Msg* message;
    int answer;
  };
  const Row rows[] = {
      {"com.Vorl.app.mainboard.networkState", &network, 0},
      {"com.Vorl.app.mainboard.networkState", nullptr, 7},
      {"com.Vorl.app.mainboard.networkState", &shortNetwork, 7},
      {"com.Vorl.app.mainboard.networkState", &active, 7},
      {"com.Vorl.app.mainboard.appActive", &active, 0},
      {"com.Vorl.app.mainboard.appActive", &inactive, 7},
      {"com.Vorl.app.mainboard.appActive", nullptr, 7},
      {"com.Vorl.app.mainboard.appInActive", &inactive, 0},
      {"com.Vorl.app.mainboard.appInActive", &network, 7},
      {"com.Vorl.app.mainboard.appInActive", nullptr, 7},
  };
  for (const Row& row : rows) EXPECT_EQ(host_.Notify(row.id, row.message), row.answer) << row.id;

  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/a", ScriptedResponse::Text(200, "a"));
  // Emits one GET; answers EmitRequest's answer and whether a request was built for the entity (it
  // then carries the request's id). An accepted one is run to its callback.
  struct Emitted {
    int answer;
    bool built;
  };
  auto emit = [&] {
    Delivery delivery;
    wNetHttpRequestEntity* entity = MakeGet(server.Url("/a"), CallbackableEntity::kCallbackOnMainThread, delivery);
    const Emitted out{client_->EmitRequest(entity), !entity->request_id.IsEmpty()};
    if (out.answer == 1) loop_.RunUntil([&] { return delivery.done.load(); }, kWait);
    entity->Release();
    return out;
  };
  // A prefix of a known id, and a known id with more after it, act on nothing.
  EXPECT_EQ(host_.Notify("com.Vorl.app.mainboard.notifyBeforeTer"), 0);
  EXPECT_EQ(host_.Notify("com.Vorl.app.mainboard.notifyBeforeTerm2"), 0);
  EXPECT_EQ(emit().answer, 1);
  // "...notifyBeforeTermThread" stops the workers only: the client still builds a request for an
  // entity, which the stopped runner then refuses.
  EXPECT_EQ(host_.Notify("com.Vorl.app.mainboard.notifyBeforeTermThread"), 0);
  Emitted afterStop = emit();
  EXPECT_EQ(afterStop.answer, 0);
  EXPECT_TRUE(afterStop.built);
  // "...notifyBeforeTerm", a prefix of it, acts on its own: the client takes nothing more.
  EXPECT_EQ(host_.Notify("com.Vorl.app.mainboard.notifyBeforeTerm"), 0);
  Emitted afterTerm = emit();
  EXPECT_EQ(afterTerm.answer, 0);
  EXPECT_FALSE(afterTerm.built);
  EXPECT_EQ(Term(false), 0);
}

TEST_F(ModuleDlopen, EntitiesFromTheMainThreadAndAnotherRunnerCompleteOnTheirRunners) {
  ASSERT_TRUE(Start()) << host_.error();
  host_.Notify("com.Vorl.app.mainboard.notifyAfterInit");
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/main", ScriptedResponse::Text(200, "from main"));
  server.SetResponse("/worker", ScriptedResponse::Text(200, "from worker"));

  Delivery onMain;
  wNetHttpRequestEntity* mainEntity = MakeGet(server.Url("/main"), CallbackableEntity::kCallbackOnEmittingRunner, onMain);
  ASSERT_EQ(client_->EmitRequest(mainEntity), 1);

  // Another runner emits; its entity asks for its callback on the emitting runner.
  constexpr char kRunner[] = "module.test.runner";
  vorltask::IQXTManager* tasks = vorltask::GetQXTManager();
  ASSERT_TRUE(tasks->CreateTaskRunner(kRunner, 0, 0, 0, 0));
  Delivery onWorker;
  wNetHttpRequestEntity* workerEntity =
      MakeGet(server.Url("/worker"), CallbackableEntity::kCallbackOnEmittingRunner, onWorker);
  std::atomic<int> workerAnswer{-1};
  ASSERT_TRUE(tasks->PostTask(kRunner, vorltask::CreateVorlTask({}, [&] {
    workerAnswer = client_->EmitRequest(workerEntity);
  })));

  ASSERT_TRUE(loop_.RunUntil([&] { return onMain.done && onWorker.done; }, kWait));
  EXPECT_EQ(workerAnswer.load(), 1);
  EXPECT_EQ(onMain.runner, "main.thread.runner");
  EXPECT_EQ(onMain.status, 200);
  EXPECT_EQ(onMain.body, "from main");
  EXPECT_EQ(onWorker.runner, kRunner);
  EXPECT_EQ(onWorker.status, 200);
  EXPECT_EQ(onWorker.body, "from worker");
  mainEntity->Release();
  workerEntity->Release();
  EXPECT_EQ(Term(), 0);
}

// Entities speak http and https only: a file URL (or any other scheme) fails with libcurl's
// code 1 and its callback never sees the file.
TEST_F(ModuleDlopen, AnEntityOfAnotherSchemeFailsWithoutReadingAnything) {
  ASSERT_TRUE(Start()) << host_.error();
  host_.Notify("com.Vorl.app.mainboard.notifyAfterInit");
  ASSERT_TRUE(folder_.WriteFile("local.txt", "local secret"));
  wnet_test::RawSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  const std::string dict = "dict://127.0.0.1:" + std::to_string(peer.port()) + "/x";
  for (const std::string& url : {"file://" + folder_.File("local.txt"), dict}) {
    Delivery delivery;
    wNetHttpRequestEntity* entity = MakeGet(url, CallbackableEntity::kCallbackOnMainThread, delivery);
    ASSERT_EQ(client_->EmitRequest(entity), 1) << url;
    ASSERT_TRUE(loop_.RunUntil([&] { return delivery.done.load(); }, kWait)) << url;
    EXPECT_EQ(delivery.succeeded, 0) << url;
    EXPECT_EQ(delivery.curl_result, 1) << url;  // CURLE_UNSUPPORTED_PROTOCOL
    EXPECT_EQ(delivery.body.find("secret"), std::string::npos) << url;
    entity->Release();
  }
  EXPECT_EQ(peer.ConnectionCount(), 0u);
  EXPECT_EQ(Term(), 0);
}

// The process log is the module objects' together: ending one of two keeps it; ending the last
// closes it.
TEST_F(ModuleDlopen, TheLogEndsWithTheLastModuleObject) {
  ASSERT_TRUE(Start()) << host_.error();
  Vek::IVekMessageQueueClient* second = host_.init_module()();
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(ambit_log_file_path().empty());
  EXPECT_EQ(host_.term_module()(second), 0);
  EXPECT_FALSE(ambit_log_file_path().empty()) << "another module object still logs";
  EXPECT_EQ(Term(), 0);
  EXPECT_TRUE(ambit_log_file_path().empty()) << "the last TermModule ends the log file";
}

// GetAltsvcMgr is a C export of the library: the Alt-Svc cache's one instance, reached by name.
TEST_F(ModuleDlopen, GetAltsvcMgrIsExportedAndAnswersTheOneCache) {
  void* handle = ::dlopen(WNET_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  using GetAltsvcMgrFn = void* (*)();
  auto get = reinterpret_cast<GetAltsvcMgrFn>(::dlsym(handle, "GetAltsvcMgr"));
  ASSERT_NE(get, nullptr) << "GetAltsvcMgr is not exported";
  void* first = get();
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(get(), first);
  ::dlclose(handle);
}

TEST_F(ModuleDlopen, TermWithoutTheNotificationsEndsRequestsInFlight) {
  ASSERT_TRUE(Start()) << host_.error();
  host_.Notify("com.Vorl.app.mainboard.notifyAfterInit");
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/slow", ScriptedResponse::Silence());
  Delivery delivery;
  wNetHttpRequestEntity* entity = MakeGet(server.Url("/slow"), CallbackableEntity::kCallbackOnMainThread, delivery);
  ASSERT_EQ(client_->EmitRequest(entity), 1);
  ASSERT_TRUE(server.WaitForRequests(1, kWait));
  EXPECT_FALSE(ambit_log_file_path().empty()) << "the module object starts the log file";
  EXPECT_EQ(Term(false), 0);  // the module runs both notifications' steps itself
  EXPECT_TRUE(ambit_log_file_path().empty()) << "TermModule ends the log file";
  loop_.RunOnce();
  EXPECT_FALSE(delivery.done) << "no callback after TermModule";
  entity->Release();
}

TEST_F(ModuleDlopen, LibcurlIsCleanedUpAfterTheRunnerThreadsAndBeforeTheLog) {
  ASSERT_TRUE(Start()) << host_.error();
  host_.Notify("com.Vorl.app.mainboard.notifyAfterInit");
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/ok", ScriptedResponse::Text(200, "ok"));
  Delivery delivery;
  wNetHttpRequestEntity* entity = MakeGet(server.Url("/ok"), CallbackableEntity::kCallbackOnMainThread, delivery);
  ASSERT_EQ(client_->EmitRequest(entity), 1);
  entity->Release();
  ASSERT_TRUE(loop_.RunUntil([&] { return delivery.done.load(); }, kWait));
  ASSERT_GT(cleanup_probe::CountThreads("Http-Request"), 0) << "the runner's worker runs while the module lives";
  const int before = cleanup_probe::calls.load();
  EXPECT_EQ(Term(), 0);
  ASSERT_EQ(cleanup_probe::calls.load(), before + 1) << "TermModule cleans libcurl up once";
  EXPECT_EQ(cleanup_probe::workers_alive.load(), 0) << "no request worker outlives the runner";
  EXPECT_TRUE(cleanup_probe::log_open.load()) << "the log ends after libcurl";
  EXPECT_TRUE(ambit_log_file_path().empty());
}

TEST_F(ModuleDlopen, TheLibraryDefinesNoPlatformSymbol) {
  const std::string command = std::string("nm -D --defined-only -C '") + WNET_LIBRARY_FILE + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string symbols;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) symbols.append(buffer, got);
  ASSERT_EQ(::pclose(pipe), 0);
  ASSERT_NE(symbols.find("InitModule"), std::string::npos) << symbols;
  ASSERT_NE(symbols.find("TermModule"), std::string::npos);
  ASSERT_NE(symbols.find("wNet_commuter_remove_resume_file"), std::string::npos);
  ASSERT_NE(symbols.find("GetAltsvcMgr"), std::string::npos);
  // The platform's namespaces and C entry points live in libwplatform.so only: no defined symbol's
  // name (after "nm -C" and any "typeinfo for " or "vtable for " mark) starts with one of them.
  const char* const kMarks[] = {"typeinfo for ", "typeinfo name for ", "vtable for ", "guard variable for "};
  const char* const kPlatform[] = {"Vek::", "platform::", "ambit::", "host::", "vorltask::", "wlooper::", "win::",
                                   "wingfx::", "wnetutils::", "pelm::", "ambit_init", "ambit_uninit"};
  size_t start = 0;
  size_t checked = 0;
  while (start < symbols.size()) {
    size_t end = symbols.find('\n', start);
    if (end == std::string::npos) end = symbols.size();
    const std::string line = symbols.substr(start, end - start);
    start = end + 1;
    // "<address> <type> <name>"
    const size_t nameAt = line.find(' ', line.find(' ') + 1);
    if (nameAt == std::string::npos) continue;
    std::string name = line.substr(nameAt + 1);
    for (const char* mark : kMarks) {
      if (name.rfind(mark, 0) == 0) name = name.substr(std::strlen(mark));
    }
    for (const char* prefix : kPlatform) EXPECT_NE(name.rfind(prefix, 0), 0u) << line;
    ++checked;
  }
  EXPECT_GT(checked, 3u);
}

}  // namespace
