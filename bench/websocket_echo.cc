// WebSocket echoes through our transport (a connect-only request on the runner's WebSocket worker,
// our framing) against node's own "ws" client, both against node's "ws" echo server on 127.0.0.1,
// each side in a process of its own: round trips of 64 bytes with one in flight, MiB/s of 1 MiB
// echoes, CPU time and peak resident size. Then the frame parser alone: 1 MiB and 64 MiB frames fed
// in 16 KiB reads, time per MiB.
//
//   websocket_echo [--round-trips N] [--echoes N] [--rounds N] [--smoke]
//
// The three clients take turns, --rounds times (default 3); each row shows each side's best speed
// and least CPU time of its rounds, and its highest peak size: on a shared machine a burst of someone else's work lands on one side's turn only, and
// the best of interleaved turns compares the two sides under like conditions.
// --smoke runs a few echoes per row and judges nothing but that every echo came back whole.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ambit/log.h"
#include "host/main_loop.h"
#include "node_ws_server.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "wNet/request/http_request.h"
#include "wNet/request/request_runner.h"
#include "wNet/request/response_buffer.h"
#include "wNet/client/url_request_client.h"
#include "wNet/websocket/web_socket_channel.h"
#include "wNet/websocket/web_socket_service.h"
#include "wNet/websocket/websocket_frame.h"

namespace {

using QV_webservice::CWebSocketFrameEndpoint;
using QV_webservice::CWebSocketFrameParser;
using QV_webservice::IWebSocketFrameSink;
using QV_webservice::httprequest::CHttpRequest;
using QV_webservice::httprequest::CQVHttpRequestRunner;
using QV_webservice::httprequest::CQVResponse;
using QV_webservice::httprequest::HttpRequestCreateParam_s;
using QV_webservice::httprequest::IHttpRequest;
using QV_webservice::httprequest::IWebSocketConnectionCallback;
using QV_webservice::httprequest::IWebSocketDataSender;

// Payload of the round-trip rows: small enough that the time goes into the path of one message and
// not into copying.
constexpr size_t kSmall = 64;
// Payload of the throughput rows, and also the unit itself: RunOurs and RunChannel report echoes
// per second as MiB/s, and ParserMillisPerMiB divides by it. With another value all of those
// figures would stop being per MiB.
constexpr size_t kBig = 1024 * 1024;
// Bounds each single wait (connect, one echo, close), not a whole run, so a silent peer ends a
// step after a minute instead of hanging the bench.
constexpr auto kWait = std::chrono::seconds(60);

// InChild sends this through a pipe as raw bytes and Wait copies it back, so it must stay
// trivially copyable: a string or pointer member would mean nothing in the parent. ok stays false
// until a run has reached its end.
struct Result {
  double round_trips_per_second = 0;
  double mib_per_second = 0;
  bool ok = false;
};

// Counts the echoes that came back and checks each against what was sent.
class EchoCounter : public IWebSocketConnectionCallback, public IWebSocketFrameSink {
 public:
  void OnConnectionGood() override {
    std::lock_guard guard(lock_);
    good_ = true;
    cv_.notify_all();
  }
  void OnDataReceived(std::unique_ptr<CQVResponse> data) override {
    // The endpoint parses these raw bytes and calls back into this object's OnWebSocket methods,
    // perhaps several times or not at all for one read. lock_ must not be held around Feed:
    // OnWebSocketMessage takes it, and std::mutex is not recursive.
    if (endpoint_ != nullptr) (void)endpoint_->Feed(reinterpret_cast<const uint8_t*>(data->GetData()), data->GetDataLen());
  }
  void OnCloseIndication(int) override {
    std::lock_guard guard(lock_);
    // Wakes both waits, so a lost connection fails the run at once instead of after the full
    // kWait.
    broken_ = true;
    cv_.notify_all();
  }
  void OnPingEx() override {}
  void OnDataSent(std::unique_ptr<Vek::CStringT<char>>, int) override {}
  void OnBindBasicStream(std::shared_ptr<IWebSocketDataSender> sender) override {
    // This object is both the connection's callback and the endpoint's sink: received bytes go in
    // through OnDataReceived and come back as whole messages.
    if (sender != nullptr) endpoint_ = std::make_unique<CWebSocketFrameEndpoint>(sender, this, 256u << 20);
  }
  void OnWebSocketMessage(uint8_t, const uint8_t* data, size_t length) override {
    std::lock_guard guard(lock_);
    // The length is compared first, so memcmp cannot read past the expected payload. A mismatch is
    // never cleared, yet the echo still counts below: the waiting RoundTrip wakes at once and
    // returns false.
    if (length != expected_->size() || std::memcmp(data, expected_->data(), length) != 0) wrong_ = true;
    ++echoes_;
    cv_.notify_all();
  }
  void OnWebSocketPing(const uint8_t*, size_t) override {}
  void OnWebSocketPong(const uint8_t*, size_t) override {}
  void OnWebSocketClose(int, const uint8_t*, size_t) override {}
  void OnWebSocketExtraPayload(uint8_t, const uint8_t*, size_t) override {}
  // A framing failure ends the run just as a close does; the code passed on is ignored.
  void OnWebSocketFailure(int) override { OnCloseIndication(0); }

  bool WaitGood() {
    std::unique_lock guard(lock_);
    // The predicate also ends on a broken connection, hence the second test of good_. If the
    // connection came up and broke before this thread woke, the result is true and the next
    // RoundTrip fails on broken_.
    return cv_.wait_for(guard, kWait, [&] { return good_ || broken_; }) && good_;
  }
  // Sends `payload` and waits for its echo.
  bool RoundTrip(const std::string& payload) {
    long before = 0;
    {
      std::lock_guard guard(lock_);
      // Both the expected payload and the old count are taken before sending, since the echo may
      // arrive on another thread before SendFrame returns. Counting afterwards could miss it and
      // wait out kWait. Only the pointer is kept, so the payload must outlive the wait.
      expected_ = &payload;
      before = echoes_;
    }
    // Opcode 2 is a binary frame. The lock is released by now, and endpoint_ must exist, so
    // RoundTrip is for use after WaitGood has returned true.
    if (endpoint_->SendFrame(2, payload.data(), payload.size()) != 1) return false;
    std::unique_lock guard(lock_);
    return cv_.wait_for(guard, kWait, [&] { return echoes_ > before || broken_; }) && !broken_ && !wrong_;
  }
  // 1000 is the protocol's status for a normal closure.
  void Close() { endpoint_->Close(1000); }

 private:
  // Guards the flags, the count and expected_, which the transport's callbacks and the measuring
  // thread share; endpoint_ is not under it.
  std::mutex lock_;
  std::condition_variable cv_;
  bool good_ = false;
  bool broken_ = false;
  bool wrong_ = false;
  long echoes_ = 0;
  const std::string* expected_ = nullptr;
  std::unique_ptr<CWebSocketFrameEndpoint> endpoint_;  // set before the connection starts
};

class NullSink : public QV_webservice::httprequest::IQVHttpRequestRunnerSink {
 public:
  void OnHttpRequestFinished(IHttpRequest*) override { ++delivered; }
  int FillSSLVerifyInfo(SSLVerifyInfo_s&) override { return 0; }
  int delivered = 0;
};

// Drives the request runner directly. RoundTrip blocks this thread on a condition variable, so the
// counter's callbacks have to come from another thread; the main loop runs only at the end, for
// the finish notice.
Result RunOurs(const std::string& url, long roundTrips, long echoes) {
  platform::settings::Set("experiment.RequestHub", false);
  host::MainLoop loop;
  NullSink sink;
  Result result;
  {
    // The runner goes first, then the request, then the callback the request reports to.
    EchoCounter counter;
    HttpRequestCreateParam_s param(0, Vek::CStringT<char>(url));
    param.web_socket = 1;
    CHttpRequest request(param);
    request.SetWebSocketConnectionCallback(&counter);
    CQVHttpRequestRunner runner(&sink, 1);
    // An early return leaves result.ok false, which fails this side's round.
    if (runner.EmitAsyncHttpRequest(&request, 0) != 1 || !counter.WaitGood()) return result;
    const std::string small(kSmall, '\7');
    std::string big(kBig, '\0');
    // 131 is odd, so each run of 256 bytes holds every byte value once (0, 131, 6, 137, ...). A
    // piece shifted by anything but a multiple of 256 bytes then shows in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131);
    bool ok = true;
    auto begin = std::chrono::steady_clock::now();
    // The first failed echo ends this loop and skips the big one, so a dead connection costs one
    // wait and not one per echo.
    for (long i = 0; i < roundTrips && ok; ++i) ok = counter.RoundTrip(small);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    result.round_trips_per_second = static_cast<double>(roundTrips) / seconds;
    begin = std::chrono::steady_clock::now();
    for (long i = 0; i < echoes && ok; ++i) ok = counter.RoundTrip(big);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Each echo carries exactly 1 MiB, counted once although it travels both ways: 200 echoes in
    // 0.5 s give 400 MiB/s.
    result.mib_per_second = static_cast<double>(echoes) / seconds;
    counter.Close();
    // Lets the request finish while the runner, the request and the counter are still alive; the
    // end of the block destroys them in that order. The verdict was already settled by the echoes.
    loop.RunUntil([&] { return sink.delivered == 1; }, kWait);
    result.ok = ok;
  }
  return result;
}

// The host's view: a channel of the client's WebSocket service, its sink on the host's main loop.
class EchoSink : public QV_webservice::IWebSocketSink {
 public:
  void GetWebSocketExtraHeaders(const Vek::CStringT<wchar_t>&,
                                std::map<Vek::CStringT<wchar_t>, Vek::CStringT<wchar_t>>&) override {}
  // Three states: 0 while pending, 1 when connected, -1 when refused. RunChannel waits for
  // anything but 0, so a refusal ends its wait early too.
  void OnWebSocketConnectResult(const Vek::CStringT<wchar_t>&, int code) override { connected = code == 0 ? 1 : -1; }
  void OnWebSocketData(const Vek::CStringT<wchar_t>&, const uint8_t* data, size_t length, int) override {
    // Counted even when the content is wrong, so the waiting side wakes and then sees bad.
    ++received;
    if (expected != nullptr && (length != expected->size() || std::memcmp(data, expected->data(), length) != 0)) {
      bad = true;
    }
  }
  void OnWebSocketDataSent(const Vek::CStringT<wchar_t>&, int) override {}
  void OnWebSocketClosed(const Vek::CStringT<wchar_t>&, int) override { closed = true; }
  void OnWebSocketPingEx() override {}
  void OnWebSocketExtraPayload(const Vek::CStringT<wchar_t>&, const uint8_t*, size_t) override {}

  int connected = 0;
  long received = 0;
  bool bad = false;
  bool closed = false;
  const std::string* expected = nullptr;
};

// Measures the same echoes as RunOurs through the client's WebSocket service. Here this thread
// runs the main loop while it waits, so the loop's dispatch is part of each round trip.
Result RunChannel(const std::string& url, long roundTrips, long echoes) {
  platform::settings::Set("experiment.RequestHub", false);
  host::MainLoop loop;
  Result result;
  // Declared before the client, which is given its address: on the early return too, the client is
  // destroyed first.
  EchoSink sink;
  auto client = std::make_unique<wNet::UrlRequestClient>();
  // The callback refers to the client through the local pointer, so the loop must not run again
  // once client.reset() has emptied it.
  loop.SetIdleCallback([&] { client->OnIdle(); });
  client->InitWebSocketService(&sink);
  QV_webservice::CWebSocketService* service = client->GetWebSocketService();
  Vek::CStringT<wchar_t> id;
  // Three things must hold: the service took the request, an answer came within kWait, and the
  // answer was a good one.
  if (service->OpenWith(url, id, 0, 0, nullptr, 0) != 1 || !loop.RunUntil([&] { return sink.connected != 0; }, kWait) ||
      sink.connected != 1) {
    return result;
  }
  const std::string small(kSmall, '\7');
  std::string big(kBig, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131);
  auto roundTrip = [&](const std::string& payload) {
    sink.expected = &payload;
    // Needs no lock, unlike EchoCounter: the sink is called on the loop this thread runs, so the
    // count cannot move between here and RunUntil.
    const long before = sink.received;
    if (service->SendDataEx(2, id, payload.data(), payload.size()) != 1) return false;
    return loop.RunUntil([&] { return sink.received > before; }, kWait) && !sink.bad;
  };
  bool ok = true;
  auto begin = std::chrono::steady_clock::now();
  for (long i = 0; i < roundTrips && ok; ++i) ok = roundTrip(small);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  result.round_trips_per_second = static_cast<double>(roundTrips) / seconds;
  begin = std::chrono::steady_clock::now();
  for (long i = 0; i < echoes && ok; ++i) ok = roundTrip(big);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  result.mib_per_second = static_cast<double>(echoes) / seconds;
  service->Close(id, 1000);
  // A close that is never reported fails the run. After a failed echo the wait is skipped, as ok
  // is already false.
  ok = ok && loop.RunUntil([&] { return sink.closed; }, kWait);
  client.reset();
  result.ok = ok;
  return result;
}

// Judge a side by ok, which also needs a clean exit and complete output. result.ok is only what
// our own children say of themselves; for the node client it stays false.
struct ChildResult {
  Result result;
  double peak_mib = 0;
  double cpu_seconds = 0;
  bool ok = false;
};

// Reads to the end of the pipe before reaping: a child blocked on a full pipe could never exit.
// The end comes only once every copy of the write end is closed, so callers close theirs first.
ChildResult Wait(pid_t pid, int readFd, bool node) {
  ChildResult out;
  std::string text;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(readFd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(readFd);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  // Linux gives ru_maxrss in KiB: 51200 becomes 50 MiB.
  out.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // User and system time of the whole process, its start-up included, not just of the timed loops.
  out.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (node) {
    // Both numbers must parse; a script that stops after the first fails the round.
    out.ok = exited && std::sscanf(text.c_str(), "rtt_per_s %lf mib_per_s %lf", &out.result.round_trips_per_second,
                                   &out.result.mib_per_second) == 2;
  } else {
    // Anything but exactly one Result, such as nothing from a child that crashed, is refused
    // before the copy.
    out.ok = exited && text.size() == sizeof(Result);
    if (out.ok) std::memcpy(&out.result, text.data(), sizeof(Result));
    out.ok = out.ok && out.result.ok;
  }
  return out;
}

// Keeps, per measure, the best of the rounds so far; a failed round fails the side.
void KeepBest(ChildResult& best, const ChildResult& round, int index) {
  // The first round is copied whole, because the defaults would spoil the comparison: the least of
  // 0 and 1.8 CPU seconds would stay 0.
  if (index == 0) {
    best = round;
    return;
  }
  best.ok = best.ok && round.ok;
  // Measures are kept apart, so one row's best speed and another's least CPU time may come from
  // different rounds.
  best.result.round_trips_per_second = std::max(best.result.round_trips_per_second, round.result.round_trips_per_second);
  best.result.mib_per_second = std::max(best.result.mib_per_second, round.result.mib_per_second);
  best.cpu_seconds = std::min(best.cpu_seconds, round.cpu_seconds);
  best.peak_mib = std::max(best.peak_mib, round.peak_mib);
}

ChildResult InChild(Result (*run)(const std::string&, long, long), const std::string& url, long roundTrips,
                    long echoes) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  // Empties the buffer before the fork, so the child does not inherit pending text that could be
  // written twice.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Running in a fork of its own lets wait4 charge CPU time and peak size to this side alone,
    // and starts each round from the same state.
    const Result r = run(url, roundTrips, echoes);
    (void)!::write(fds[1], &r, sizeof(r));
    ::close(fds[1]);
    // Leaves without returning into main, where this copy would go on with the rounds and destroy
    // its copies of the server and the folder. It also skips exit handlers.
    std::_Exit(0);
  }
  ::close(fds[1]);
  return Wait(pid, fds[0], false);
}

ChildResult NodeClient(const std::string& script, const std::string& url, long roundTrips, long echoes) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::setenv("NODE_PATH", wnet_test::kNodeModules, 1);
    // Kept in named strings because execl takes bare pointers, which must stay valid until the
    // process image is replaced.
    const std::string rt = std::to_string(roundTrips);
    const std::string ec = std::to_string(echoes);
    ::execl(wnet_test::kNode, wnet_test::kNode, script.c_str(), url.c_str(), rt.c_str(), ec.c_str(),
            static_cast<char*>(nullptr));
    // Reached only when execl failed; 127 is the shell's code for a command not found, and any
    // code but 0 makes Wait fail the round.
    std::_Exit(127);
  }
  ::close(fds[1]);
  return Wait(pid, fds[0], true);
}

// Milliseconds per MiB to parse one frame of `size` bytes fed in 16 KiB reads.
double ParserMillisPerMiB(size_t size, int repeat) {
  class Count : public IWebSocketFrameSink {
   public:
    void OnWebSocketMessage(uint8_t, const uint8_t*, size_t length) override { bytes += length; }
    void OnWebSocketPing(const uint8_t*, size_t) override {}
    void OnWebSocketPong(const uint8_t*, size_t) override {}
    void OnWebSocketClose(int, const uint8_t*, size_t) override {}
    void OnWebSocketExtraPayload(uint8_t, const uint8_t*, size_t) override {}
    void OnWebSocketFailure(int) override { failed = true; }
    size_t bytes = 0;
    bool failed = false;
  } count;
  // The header of an unmasked server frame: 0x82 is a final binary frame, 0x7F says that the
  // length follows in 8 bytes, left zero here and filled in below.
  std::string frame = "\x82\x7F" + std::string(8, '\0') + std::string(size, 'p');
  // Writes the length with the highest byte first. For 1 MiB (0x100000) only i = 5 is nonzero:
  // shifted right by 16 it gives 0x10, in frame[7].
  for (int i = 0; i < 8; ++i) frame[2 + i] = static_cast<char>(static_cast<uint64_t>(size) >> (56 - 8 * i));
  constexpr size_t kRead = 16 * 1024;
  const auto begin = std::chrono::steady_clock::now();
  for (int r = 0; r < repeat; ++r) {
    // A new parser for each frame, so no repeat profits from a buffer grown by the one before.
    CWebSocketFrameParser parser(&count, 256u << 20);
    // A 1 MiB frame is 1048586 bytes with its header: 64 full reads and a last one of 10 bytes.
    for (size_t at = 0; at < frame.size(); at += kRead) {
      parser.Feed(reinterpret_cast<const uint8_t*>(frame.data()) + at, std::min(kRead, frame.size() - at));
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  // Every payload byte must have been delivered; -1 cannot be a time, and main takes it as
  // failure.
  if (count.failed || count.bytes != size * static_cast<size_t>(repeat)) return -1;
  // Divides by the MiB parsed in all: 4 frames of 64 MiB are 256 MiB, so 51.2 ms would give 0.2
  // ms/MiB.
  return ms / (static_cast<double>(size) / kBig * repeat);
}

}  // namespace

int main(int argc, char** argv) {
  long roundTrips = 5000;
  long echoes = 200;
  int rounds = 3;
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      // Options apply in the order given: --smoke after --round-trips 100 sets 20 again, while
      // --smoke before it leaves 100.
      smoke = true;
      roundTrips = 20;
      echoes = 3;
      rounds = 1;
    } else if (std::strcmp(argv[i], "--round-trips") == 0 && i + 1 < argc) {
      roundTrips = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--echoes") == 0 && i + 1 < argc) {
      echoes = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      // At least one round, since the figures printed below come from KeepBest's first call.
      rounds = std::max(1, static_cast<int>(std::strtol(argv[++i], nullptr, 10)));
    }
  }
  if (!wnet_test::NodeWsAvailable()) {
    std::printf("node and its ws package are not installed: nothing measured\n");
    // A smoke run on a machine without node counts as passed; a real measurement that could not be
    // made does not.
    return smoke ? 0 : 1;
  }
  // Keeps a value set from outside. It must come before the script's path is built, which reads
  // the variable back without a null check.
  if (std::getenv("WNET_TEST_SOURCE_DIR") == nullptr) ::setenv("WNET_TEST_SOURCE_DIR", WNET_SOURCE_DIR, 1);
  wnet_test::TestFolder folder("websocket-echo-bench");
  wnet_test::NodeWsServer server(folder.File("node.log"));
  if (!server.ok()) {
    std::printf("node ws server did not start: %s\n", server.log().c_str());
    return 1;
  }
  // Set before the forks, so our children inherit it.
  ambit::SetMaxLevel(2);  // the transport's information lines stay out of the measurement
  const std::string url = server.Url("/echo");
  std::printf("node ws echo server on 127.0.0.1: %ld round trips of %zu B (one in flight), %ld echoes of 1 MiB, "
              "best of %d interleaved rounds\n",
              roundTrips, kSmall, echoes, rounds);
  const std::string nodeScript = std::string(std::getenv("WNET_TEST_SOURCE_DIR")) + "/tests/support/ws_bench_client.js";
  ChildResult ours, channel, node;
  for (int round = 0; round < rounds; ++round) {
    // Each side runs to its end before the next starts, so no two compete for the CPU or the
    // server.
    KeepBest(ours, InChild(&RunOurs, url, roundTrips, echoes), round);
    KeepBest(channel, InChild(&RunChannel, url, roundTrips, echoes), round);
    KeepBest(node, NodeClient(nodeScript, url, roundTrips, echoes), round);
  }
  // Ours over node's: above 1 is better for the speeds, below 1 for CPU time and peak size. A zero
  // divisor prints 0.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("%-22s %14s %14s %8s\n", "", "ours", "node ws", "ratio");
  std::printf("%-22s %14.0f %14.0f %8.2f\n", "64 B round trips/s", ours.result.round_trips_per_second,
              node.result.round_trips_per_second, ratio(ours.result.round_trips_per_second, node.result.round_trips_per_second));
  std::printf("%-22s %14.1f %14.1f %8.2f\n", "1 MiB echoes MiB/s", ours.result.mib_per_second,
              node.result.mib_per_second, ratio(ours.result.mib_per_second, node.result.mib_per_second));
  std::printf("%-22s %14.2f %14.2f %8.2f\n", "CPU seconds", ours.cpu_seconds, node.cpu_seconds,
              ratio(ours.cpu_seconds, node.cpu_seconds));
  std::printf("%-22s %14.1f %14.1f %8.2f\n", "peak RSS MiB", ours.peak_mib, node.peak_mib, ratio(ours.peak_mib, node.peak_mib));
  // The channel row: the service's channel, sink on the host's main loop (target 0.8x of node ws).
  std::printf("%-22s %14.0f %14.0f %8.2f\n", "channel round trips/s", channel.result.round_trips_per_second,
              node.result.round_trips_per_second,
              ratio(channel.result.round_trips_per_second, node.result.round_trips_per_second));
  std::printf("%-22s %14.1f %14.1f %8.2f\n", "channel MiB/s", channel.result.mib_per_second, node.result.mib_per_second,
              ratio(channel.result.mib_per_second, node.result.mib_per_second));
  std::printf("%-22s %14.2f %14.2f %8.2f\n", "channel CPU seconds", channel.cpu_seconds, node.cpu_seconds,
              ratio(channel.cpu_seconds, node.cpu_seconds));
  std::printf("%-22s %14.1f %14.1f %8.2f\n", "channel peak RSS MiB", channel.peak_mib, node.peak_mib,
              ratio(channel.peak_mib, node.peak_mib));
  // Both frame sizes get fresh buffers (mapped anew, as glibc does above its threshold anyway for
  // 64 MiB), so the row compares the parser's work per MiB, not the allocator's reuse of 1 MiB blocks.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Runs in this process after all the children, so its large frames are in nobody's peak size.
  // Full runs parse 64 MiB in small frames and 256 MiB in big ones; a ratio near 1 means the cost
  // per MiB does not grow with the frame.
  const double oneMiB = ParserMillisPerMiB(kBig, smoke ? 2 : 64);
  const double sixtyFour = ParserMillisPerMiB(64 * kBig, smoke ? 1 : 4);
  std::printf("parser, 16 KiB reads: %.3f ms/MiB for 1 MiB frames, %.3f ms/MiB for 64 MiB frames, ratio %.2f\n",
              oneMiB, sixtyFour, ratio(sixtyFour, oneMiB));
  // Only whole echoes and complete parses decide the exit code; no speed or ratio does.
  const bool ok = ours.ok && channel.ok && node.ok && oneMiB >= 0 && sixtyFour >= 0;
  if (!ok) {
    std::printf("FAILED: ours %d, channel %d, node %d\n", ours.ok ? 1 : 0, channel.ok ? 1 : 0, node.ok ? 1 : 0);
  }
  return ok ? 0 : 1;
}
