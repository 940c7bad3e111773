// Transfer speed of the commuter engine: the sampler's rules (300 ms apart, the first after a join
// not recorded), the statistics' stall limits and adaptive stall verdicts, and the dynamic upload
// speed control's caps and their release. Times are given to the pure operations; the handle's own
// sampling runs on the platform's manual clock.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "commuter_test_util.h"
#include "veklib/clock.h"
#include "wNet/commuter/commuter_handle.h"
#include "wNet/commuter/commuter_session.h"
#include "wNet/commuter/commuter_speed.h"

namespace commuter_test {
namespace {

using commuter::commuter_speed_sampler;
using commuter::commuter_speed_stats;
using commuter::commuter_upload_speed_control;
using Change = commuter_upload_speed_control::change;

// One call to the sampler and what it must answer: a byte position at a given millisecond, the
// speed in whole KiB/s, and whether that speed may go into the statistics.
struct SampleCall {
  uint64_t position;
  int64_t ms;
  uint64_t kbps;  // answered
  bool recorded;
};

// The calls of a case share one sampler, so the position remembered by one call decides what the
// next one measures.
struct SamplerCase {
  const char* name;
  std::vector<SampleCall> calls;
};

TEST(CommuterSpeedSampler, SamplesFollowTheRules) {
  // A speed is the bytes moved since the remembered position over the time since then. In the
  // second case the call at exactly 300 ms answers 0 and leaves 1000 at 0 ms remembered, so the
  // call at 500 ms measures 102400 bytes in half a second, 200 KiB/s. In the backwards case 10000
  // bytes in 400 ms give 24.4, cut to 24, and the step back to 5000 is a real sample of 0, which
  // is recorded.
  const std::vector<SamplerCase> cases = {
      {"first call remembers, first sample is answered but not recorded, then recorded",
       {{1000, 0, 0, false}, {1000 + 307200, 1000, 300, false}, {1000 + 2 * 307200, 2000, 300, true}}},
      {"calls within 300 ms take no sample and remember nothing",
       {{1000, 0, 0, false}, {5000, 300, 0, false}, {1000 + 102400, 500, 200, false}}},
      {"a remembered position of 0 keeps the next call a first one",
       {{0, 0, 0, false}, {4096, 400, 0, false}, {4096 + 1024 * 1000, 1400, 1000, false}}},
      {"speed is truncated to whole KiB/s",
       {{1, 0, 0, false}, {1 + 1023, 1000, 0, false}, {1 + 1023 + 3000, 2000, 2, true}}},
      {"a position behind the last one moved nothing",
       {{10000, 0, 0, false}, {20000, 400, 24, false}, {5000, 800, 0, true}}},
      {"offsets beyond 4 GiB are sampled whole",
       {{5000000000ull, 0, 0, false}, {5000000000ull + 1048576, 500, 2048, false}}},
  };
  for (const SamplerCase& c : cases) {
    SCOPED_TRACE(c.name);
    commuter_speed_sampler sampler;
    sampler.restart();
    for (size_t i = 0; i < c.calls.size(); ++i) {
      SCOPED_TRACE(i);
      // Starts as true so that a call which takes no sample has to write false itself; a flag left
      // untouched would fail the check.
      bool recorded = true;
      EXPECT_EQ(sampler.sample(c.calls[i].position, c.calls[i].ms, &recorded), c.calls[i].kbps);
      EXPECT_EQ(recorded, c.calls[i].recorded);
    }
  }
}

// Statistics from samples {seconds, KiB/s}.
commuter_speed_stats Stats(const std::vector<std::pair<int64_t, uint64_t>>& samples) {
  commuter_speed_stats stats;
  // The pairs hold the time first, while record takes the speed first.
  for (const auto& [time, kbps] : samples) stats.record(kbps, time);
  return stats;
}

// Samples lie one second apart from second 1000, so five of them end at 1004, the last activity
// that the verdict cases below count from.
std::vector<std::pair<int64_t, uint64_t>> Steady(uint64_t kbps, int count) {
  std::vector<std::pair<int64_t, uint64_t>> samples;
  for (int i = 0; i < count; ++i) samples.emplace_back(1000 + i, kbps);
  return samples;
}

TEST(CommuterSpeedStats, StallLimitsByClassAndSteadiness) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, uint64_t>> samples;
    int speed_class;
    int limit;
  };
  // The mean picks the class and the spread stretches the limit. Samples of 10, 10 and 580 average
  // 200, class 1 like the steady run, but unsteadiness makes its 27 s one and a half times as
  // long, 40.5 cut to 40. In the same way 0, 0 and 12 average 4, class 4, and 135 becomes 202.
  // Fewer than three samples give no class, -1, and 60 s.
  const std::vector<Case> cases = {
      {"no samples", {}, -1, 60},
      {"two samples", Steady(900, 2), -1, 60},
      {"steady 600 KiB/s", Steady(600, 5), 0, 15},
      {"steady 200 KiB/s", Steady(200, 5), 1, 27},
      {"steady 50 KiB/s", Steady(50, 5), 2, 54},
      {"steady 10 KiB/s", Steady(10, 5), 3, 81},
      {"steady 5 KiB/s (not above 5)", Steady(5, 5), 4, 135},
      {"unsteady around 200 KiB/s", {{1, 10}, {2, 10}, {3, 580}}, 1, 40},
      {"unsteady and slow", {{1, 0}, {2, 0}, {3, 12}}, 4, 202},
      {"exactly 500 KiB/s is class 1", Steady(500, 3), 1, 27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const commuter_speed_stats stats = Stats(c.samples);
    EXPECT_EQ(stats.speed_class(), c.speed_class);
    EXPECT_EQ(stats.stall_limit(), c.limit);
  }
  // Without statistics the limit is the same 60 s as with too few samples.
  EXPECT_EQ(commuter::commuter_stall_limit(nullptr), 60);
}

TEST(CommuterSpeedStats, SamplesOlderThanAMinuteGoWhenANewOneComes) {
  // The sample at 100 is exactly 60 s older than the one at 160 and still counts; one second more
  // drops it, which leaves 20, 30 and 40 with a mean of 30.
  commuter_speed_stats stats = Stats({{100, 10}, {130, 20}, {160, 30}});
  EXPECT_EQ(stats.size(), 3u);
  stats.record(40, 161);  // 100 is now 61 s older
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats.samples().front().time, 130);
  EXPECT_DOUBLE_EQ(stats.mean(), 30.0);
  EXPECT_TRUE(stats.recently_moving());
  // Movement that left the window no longer counts.
  EXPECT_FALSE(Stats({{100, 10}, {161, 0}}).recently_moving());
  // A zero sample does not hide earlier movement while that movement is still within the minute.
  EXPECT_TRUE(Stats({{100, 10}, {160, 0}}).recently_moving());
}

TEST(CommuterSpeedStats, AdaptiveStallVerdicts) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, uint64_t>> samples;
    int64_t last_activity;
    int64_t now;
    bool stalled;
  };
  // A verdict needs the silence to be longer than the limit, not equal to it. Fewer than three
  // samples allow 90 s, one and a half times 60. A steady 600 KiB/s has a limit of 15 s, raised to
  // 27, and as its samples moved it gets 40 s: 1044 passes and 1045 is stalled. Samples that are
  // all zero get no such extension, so 135 s is their end, where slow but moving ones have 202.
  const std::vector<Case> cases = {
      {"no samples: not within 90 s", {}, 1000, 1090, false},
      {"no samples: after more than 90 s", {}, 1000, 1091, true},
      {"one sample: after more than 90 s", {{1000, 50}}, 1000, 1091, true},
      {"fast and steady: the floor of 27 s holds", Steady(600, 5), 1004, 1031, false},
      {"fast and steady: moving samples give 1.5 times 27", Steady(600, 5), 1004, 1045, true},
      {"fast and steady: not at 40 s", Steady(600, 5), 1004, 1044, false},
      {"three still samples: stalled past the limit", {{1000, 0}, {1001, 0}, {1002, 0}}, 1002, 1002 + 136, true},
      {"three still samples: not within the limit", {{1000, 0}, {1001, 0}, {1002, 0}}, 1002, 1002 + 135, false},
      {"slow but moving: 1.5 times 135", Steady(3, 4), 1003, 1003 + 202, false},
      {"slow but moving: past 202 s", Steady(3, 4), 1003, 1003 + 203, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Stats(c.samples).adaptive_stalled(c.last_activity, c.now), c.stalled);
  }
}

TEST(CommuterUploadSpeedControl, CapsEngageAndLift) {
  // What one sample does: the speed goes in as KiB/s, while the cap in force after it is in bytes
  // per second.
  struct Step {
    uint64_t kbps;
    Change change;
    int cap;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Where a cap is set here, it comes with the third sample of one slow speed. In the first case
  // the 61 breaks the run that the first 62 began, so the cap is lifted only after 62, 64 and 63
  // in a row.
  const std::vector<Case> cases = {
      {"40 KiB/s gets the 64 KiB/s cap at the third sample; three samples of 62 KiB/s lift it",
       {{40, Change::kNone, 0},
        {40, Change::kNone, 0},
        {40, Change::kCapped, 65536},
        {40, Change::kNone, 65536},
        {62, Change::kNone, 65536},
        {61, Change::kNone, 65536},
        {62, Change::kNone, 65536},
        {64, Change::kNone, 65536},
        {63, Change::kLifted, 0}}},
      {"100 KiB/s gets the 128 KiB/s cap",
       {{100, Change::kNone, 0}, {100, Change::kNone, 0}, {100, Change::kCapped, 131072}}},
      {"300 KiB/s gets 512; a later slower run moves the cap down to 64",
       {{300, Change::kNone, 0},
        {300, Change::kNone, 0},
        {300, Change::kCapped, 524288},
        {50, Change::kNone, 524288},
        {50, Change::kNone, 524288},
        {50, Change::kCapped, 65536}}},
      {"fast samples keep the cap off; the first slow one clears them",
       {{900, Change::kNone, 0},
        {900, Change::kNone, 0},
        {900, Change::kNone, 0},
        {900, Change::kNone, 0},
        {40, Change::kNone, 0},
        {40, Change::kNone, 0},
        {40, Change::kCapped, 65536}}},
      {"mostly fast samples never cap",
       {{40, Change::kNone, 0},
        {900, Change::kNone, 0},
        {900, Change::kNone, 0},
        {900, Change::kNone, 0},
        {40, Change::kNone, 0},
        {900, Change::kNone, 0}}},
      {"a zero sample decides nothing",
       {{0, Change::kNone, 0}, {0, Change::kNone, 0}, {0, Change::kNone, 0}, {0, Change::kNone, 0}}},
      {"ties between slow buckets give 512",
       {{40, Change::kNone, 0},
        {100, Change::kNone, 0},
        {40, Change::kNone, 0},
        {100, Change::kNone, 0},
        {300, Change::kNone, 0},
        {300, Change::kNone, 0},
        {300, Change::kCapped, 524288}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The control carries its samples and cap from step to step, so each case needs its own.
    commuter_upload_speed_control control;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(control.step(c.steps[i].kbps * 1024), c.steps[i].change);
      // The cap is checked on uneventful steps too, since kNone must leave the one in force as it
      // was.
      EXPECT_EQ(control.cap(), c.steps[i].cap);
    }
  }
}

// A handle samples on the platform clock and records into its own and its session's statistics.
TEST(CommuterSpeedSampler, HandleSamplesOnThePlatformClockIntoItsSession) {
  // The manual clock counts microseconds, so the advances below are 200 ms, 800 ms and whole
  // seconds.
  Vek::clock::UseManualClock(1700000000LL * 1000000);
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  {
    commuter::commuter_session_attr_t attr(L"speed", 4, L"", 0, 0);
    commuter::commuter_curlsession session(1, nullptr, attr, nullptr);
    auto* handle = new commuter::commuter_curlhandle(easy);
    ASSERT_TRUE(session.attach(handle, 0, 0));
    handle->mark_added(true);
    EXPECT_EQ(handle->sample(65536), 0u);  // remembered
    Vek::clock::Advance(200000);
    EXPECT_EQ(handle->sample(65536 * 2), 0u);  // too soon
    Vek::clock::Advance(800000);
    // Measured from 65536 a full second earlier, 102400 bytes make 100 KiB/s. Had the call that
    // came too soon been remembered, this would answer 45.
    EXPECT_EQ(handle->sample(65536 + 102400), 100u);  // the first sample: not recorded
    EXPECT_EQ(handle->speed_stats().size(), 0u);
    Vek::clock::Advance(1000000);
    EXPECT_EQ(handle->sample(65536 + 102400 + 51200), 50u);
    EXPECT_EQ(handle->speed_stats().size(), 1u);
    EXPECT_EQ(session.speed_stats().size(), 1u);
    handle->mark_added(false);
    handle->mark_added(true);  // joined again: sampling starts over
    EXPECT_EQ(handle->sample(900000), 0u);
    Vek::clock::Advance(1000000);
    // Only the 1024 bytes since the rejoin count, and as a first sample they stay out of the
    // statistics. Without the restart the distance from 219136 would be measured, 665 KiB/s, and
    // recorded.
    EXPECT_EQ(handle->sample(900000 + 1024), 1u);
    EXPECT_EQ(session.speed_stats().size(), 1u);
    session.detach(0);
  }
  // The session has gone with its scope by now, so nothing of it outlives the easy handle it
  // worked on.
  curl_easy_cleanup(easy);
  // The clock is shared by the whole process; left manual, it would stand still for the tests that
  // follow.
  Vek::clock::UseRealClock();
}

// A loopback peer that takes one upload: it reads the body 4 KiB at a time, 100 ms apart (about
// 40 KiB/s), until told to read at full speed, then answers 200.
class ThrottledUploadPeer {
 public:
  ThrottledUploadPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before listen so that the accepted connection inherits it. A small receive buffer makes
    // slow reading hold the sender back soon, instead of letting the kernel take in much of the
    // body.
    const int small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    // The port stays 0, so the system picks a free one and getsockname tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // On failure no thread is started and the port stays 0; the destructor allows for that by
      // checking joinable.
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: fast ends the pauses, the shutdown wakes a thread still waiting in accept,
  // and the listener is closed only after the join, when nothing uses its descriptor any more.
  ~ThrottledUploadPeer() {
    fast.store(true);
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/up"; }
  std::atomic<bool> fast{false};
  std::atomic<size_t> body{0};

 private:
  void Serve() {
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    std::string head;
    char buffer[65536];
    size_t length = 0;
    while (head.find("\r\n\r\n") == std::string::npos) {
      // One byte at a time, so that the head ends exactly at the blank line and no byte of the
      // body is swallowed uncounted.
      const ssize_t got = ::recv(connection, buffer, 1, 0);
      if (got <= 0) break;
      head.append(buffer, 1);
    }
    // The 16 skips the header's name, colon and space; stoul then stops at the line end. Without
    // the header the length stays 0 and the answer goes out at once.
    const size_t at = head.find("Content-Length: ");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
    while (body.load() < length) {
      // Read once a round, so that the size of the read and the pause after it belong to the same
      // mode.
      const bool quick = fast.load();
      const ssize_t got = ::recv(connection, buffer, quick ? sizeof(buffer) : 4096, 0);
      if (got <= 0) break;
      body.fetch_add(static_cast<size_t>(got));
      if (!quick) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(connection);
  }
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// An upload of a memory body whose handle samples its speed and runs the dynamic control.
class CappedUpload : public commuter::commuter_curlsession {
 public:
  CappedUpload(const commuter::commuter_session_attr_t& attr, void* request, commuter::commuter_sink_t* sink,
               std::string body)
      : commuter_curlsession(0, sink, attr, request), body_(std::move(body)) {
    class_code_ = commuter::kClassUpload;
    upload_speed().enabled = true;
  }
  int on_socket(commuter::commuter_curlhandle* handle, curl_socket_t socket, curlsocktype purpose) override {
    // A small send buffer keeps the uploaded count close to what the peer has really read; a large
    // one would take bytes at full speed and hide the throttling from the sampler.
    const int small = 4096;
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    return commuter_curlsession::on_socket(handle, socket, purpose);
  }
  size_t on_read(commuter::commuter_curlhandle* /*handle*/, char* buffer, size_t length) override {
    // The subtraction cannot wrap, as sent_ never passes the body's size, and once all is sent the
    // answer is 0, the end of the body.
    const size_t n = std::min(length, body_.size() - sent_);
    std::memcpy(buffer, body_.data() + sent_, n);
    sent_ += n;
    return n;
  }
  void on_progress(commuter::commuter_curlhandle* handle, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) override {
    const uint64_t kbps = handle->sample(static_cast<uint64_t>(uploaded));
    // Zero means either that no sample was due or that less than 1 KiB/s was measured; neither is
    // passed to the control.
    if (kbps == 0) return;
    // Kept from before the step, because a lift shows only as a cap that was there and is now 0.
    const int before = upload_speed().cap();
    if (dynamic_step(handle, kbps * 1024)) {
      if (upload_speed().cap() != 0) capped.fetch_add(1);
      if (before != 0 && upload_speed().cap() == 0) lifted.fetch_add(1);
    }
  }
  // Raised from the progress callback while the test's own thread polls them, hence atomic.
  std::atomic<int> capped{0};
  std::atomic<int> lifted{0};

 private:
  std::string body_;
  size_t sent_ = 0;
};

// A slow peer gets the upload capped at 64 KiB/s; once it reads at full speed the cap is lifted.
TEST(CommuterUploadSpeedControl, ACapEngagesAgainstAThrottledPeerAndLifts) {
  // Declared before the harness, so the peer is destroyed after it and is still there while the
  // engine shuts down.
  ThrottledUploadPeer peer;
  EngineHarness h;
  h.Start();
  // At about 40 KiB/s 2 MiB would take some 51 seconds, so plenty of the body is left for the fast
  // samples that must lift the cap.
  const std::string body(2 * 1048576, 'u');
  Transfer* t = h.NewTransfer(peer.Url());
  curl_easy_setopt(t->easy, CURLOPT_UPLOAD, 1L);
  // The known size becomes the Content-Length by which the peer knows when the body is complete.
  curl_easy_setopt(t->easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  commuter::commuter_session_attr_t attr(L"capped", 4, L"", commuter::kSessionNoEngineProxy, 0);
  auto* session = new CappedUpload(attr, t, &h.sink, body);
  ASSERT_EQ(h.engine->add_session(session, t->easy), 0);
  ASSERT_TRUE(WaitFor([&] { return session->capped.load() > 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(session->lifted.load(), 0);
  peer.fast.store(true);
  // A finished transfer ends the wait as well, so a cap that was never lifted fails at the next
  // check instead of running into the timeout.
  ASSERT_TRUE(WaitFor([&] { return session->lifted.load() > 0 || h.sink.DidCalls(t) > 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(session->lifted.load(), 1);
  ASSERT_TRUE(h.PumpUntilHandedBack({t}, std::chrono::seconds(60)));
  EXPECT_EQ(h.sink.Value("did_completed", t), 0);
  EXPECT_EQ(peer.body.load(), body.size());
}

}  // namespace
}  // namespace commuter_test
