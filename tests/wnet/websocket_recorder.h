// Shared pieces of the WebSocket transport tests: a recording stand-in for the channel and one
// WebSocket request on its own runner.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runner_test_util.h"
#include "wait_bounds.h"
#include "wNet/request/response_buffer.h"
#include "wNet/websocket/web_socket_handshake.h"
#include "wNet/websocket/websocket_frame.h"

namespace wnet_websocket_test {

using QV_webservice::CWebSocketFrameEndpoint;
using QV_webservice::IWebSocketFrameSink;
using QV_webservice::httprequest::CQVResponse;
using QV_webservice::httprequest::IWebSocketConnectionCallback;
using QV_webservice::httprequest::IWebSocketDataSender;
using wnet_runner_test::CHttpRequest;
using wnet_runner_test::HttpRequestCreateParam_s;
using wnet_runner_test::RunnerHarness;

inline constexpr auto kWait = wnet_test::WaitBound(std::chrono::seconds(30));

// The channel's stand-in: records what the connection reports and runs a frame endpoint on the
// bytes received. Connection calls arrive on the worker; the test reads from its own thread.
class RecordingConnection : public IWebSocketConnectionCallback, public IWebSocketFrameSink {
 public:
  void OnConnectionGood() override { Add("good"); }
  void OnDataReceived(std::unique_ptr<CQVResponse> data) override {
    std::shared_ptr<CWebSocketFrameEndpoint> endpoint;
    {
      std::lock_guard guard(lock_);
      endpoint = endpoint_;
    }
    if (endpoint != nullptr) {
      (void)endpoint->Feed(reinterpret_cast<const uint8_t*>(data->GetData()), data->GetDataLen());
    }
  }
  void OnCloseIndication(int code) override { Add("closed " + std::to_string(code)); }
  void OnPingEx() override {}
  void OnDataSent(std::unique_ptr<Vek::CStringT<char>> /*frame*/, int /*code*/) override {
    std::lock_guard guard(lock_);
    ++sent_;
    cv_.notify_all();
  }
  void OnBindBasicStream(std::shared_ptr<IWebSocketDataSender> sender) override {
    std::lock_guard guard(lock_);
    // On unbind the endpoint keeps its (now invalidated) sender: later sends must be refused.
    if (sender != nullptr) endpoint_ = std::make_shared<CWebSocketFrameEndpoint>(sender, this, limit);
    ++binds_;
  }

  [[nodiscard]] int Send(uint8_t opcode, const std::string& payload) {
    std::shared_ptr<CWebSocketFrameEndpoint> endpoint;
    {
      std::lock_guard guard(lock_);
      endpoint = endpoint_;
    }
    return endpoint != nullptr ? endpoint->SendFrame(opcode, payload.data(), payload.size()) : 0;
  }
  // Outside the recorder's lock: a frame the socket takes at once is reported from inside the send.
  void Close(int code) {
    std::shared_ptr<CWebSocketFrameEndpoint> endpoint;
    {
      std::lock_guard guard(lock_);
      endpoint = endpoint_;
    }
    if (endpoint != nullptr) endpoint->Close(code);
  }

  // `done` runs under the recorder's lock.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock guard(lock_);
    return cv_.wait_for(guard, kWait, done);
  }
  bool WaitForEvent(const std::string& event) {
    return WaitFor([&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }
  bool WaitForEventCount(size_t count) {
    return WaitFor([&] { return events_.size() >= count; });
  }
  bool WaitForEventPrefix(const std::string& prefix) {
    return WaitFor([&] {
      return std::any_of(events_.begin(), events_.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    });
  }
  bool WaitForMessages(size_t count) {
    return WaitFor([&] { return messages_.size() >= count; });
  }
  std::vector<std::string> Events() {
    std::lock_guard guard(lock_);
    return events_;
  }
  // Message `index`, moved out (its text is left empty).
  std::pair<int, std::string> TakeMessage(size_t index) {
    std::lock_guard guard(lock_);
    return {messages_.at(index).first, std::move(messages_.at(index).second)};
  }
  std::vector<std::pair<int, std::string>> Messages() {
    std::lock_guard guard(lock_);
    return messages_;
  }

  uint64_t limit = QV_webservice::kWsDefaultMaxMessageBytes;

 private:
  void Add(std::string event) {
    std::lock_guard guard(lock_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  void OnWebSocketMessage(uint8_t opcode, const uint8_t* data, size_t length) override {
    std::lock_guard guard(lock_);
    messages_.emplace_back(opcode, std::string(reinterpret_cast<const char*>(data), length));
    events_.push_back("msg " + std::to_string(opcode) + " " + std::to_string(length));
    cv_.notify_all();
  }
  void OnWebSocketPing(const uint8_t* data, size_t length) override {
    Add("ping " + std::string(reinterpret_cast<const char*>(data), length));
  }
  void OnWebSocketPong(const uint8_t*, size_t) override { Add("pong"); }
  void OnWebSocketClose(int code, const uint8_t*, size_t) override { Add("peer close " + std::to_string(code)); }
  void OnWebSocketExtraPayload(uint8_t opcode, const uint8_t*, size_t) override {
    Add("extra " + std::to_string(opcode));
  }
  void OnWebSocketFailure(int closeCode) override { Add("fail " + std::to_string(closeCode)); }

  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::pair<int, std::string>> messages_;
  std::shared_ptr<CWebSocketFrameEndpoint> endpoint_;
  int sent_ = 0;
  int binds_ = 0;
};

// One WebSocket request on a runner; the runner goes first, then the request, then the callback.
struct Connection {
  // `wakeupUse` 1: the worker is event-driven; 0: it polls.
  explicit Connection(int wakeupUse = 1) : h(wakeupUse) {}

  RecordingConnection callback;
  std::unique_ptr<CHttpRequest> request;
  RunnerHarness h;

  void Start(const std::string& url, int pingEx = 0, int keepQuery = 0) {
    HttpRequestCreateParam_s param(0, Vek::CStringT<char>(url));
    param.web_socket = 1;
    param.web_socket_option = pingEx;
    param.web_socket_callback_value = keepQuery;
    request = std::make_unique<CHttpRequest>(param);
    request->SetRequestID(Vek::CStringT<wchar_t>(L"ws-request"));
    request->SetWebSocketConnectionCallback(&callback);
    ASSERT_EQ(h.runner->EmitAsyncHttpRequest(request.get(), 0), 1);
  }
  bool Delivered() {
    return h.loop.RunUntil([&] { return h.sink.CountOf(request.get()) == 1; }, kWait);
  }
};

}  // namespace wnet_websocket_test
