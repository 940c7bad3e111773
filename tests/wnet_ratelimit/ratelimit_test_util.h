// Shared pieces of the rate-limiting tests: the request engine's URL face that server limiting
// splits URLs with, and a scope that switches server limiting on over a manual platform clock with
// the host telemetry stand-in installed, and puts everything back afterwards.
#pragma once

#include <gtest/gtest.h>

#include "host/class_registry.h"
#include "veklib/clock.h"
#include "vorltask/qxt_manager.h"
#include "wNet/RequestHub/ratelimit/server_rate_limit.h"
#include "wNet/RequestHub/web_rate_limit.h"
#include "wNet/Telemetry/RateLimitTelemetryAggregator.h"
#include "wNet/Telemetry/host_telemetry_standin.h"
#include "wNet/client/client_faces.h"
#include "wNet/request/url_helpers.h"

namespace wnet_ratelimit_test {

// The module's URL utility face, splitting with the request engine's own helper.
class UrlUtilFace final : public wNet::IUrlRequestUtil {
 public:
  UrlUtilFace() { host::RegisterClassObject(kModule, wNet::kRequestUtilClassId, static_cast<IUrlRequestUtil*>(this)); }
  ~UrlUtilFace() { host::RegisterClassObject(kModule, wNet::kRequestUtilClassId, nullptr); }
  UrlUtilFace(const UrlUtilFace&) = delete;
  UrlUtilFace& operator=(const UrlUtilFace&) = delete;

  Vek::CStringT<char> MimeTypeFromExt(const Vek::CStringT<char>&) override { return {}; }
  int UrlEncode_s(const Vek::CSensitiveStringT<char>&, Vek::CSensitiveStringT<char>&) override { return 0; }
  int UrlEncode_s(const Vek::CStringT<char>&, Vek::CStringT<char>&) override { return 0; }
  int UrlDecode_s(const Vek::CStringT<char>&, Vek::CStringT<char>&, int) override { return 0; }
  Vek::CStringT<char> ReplaceValue(const Vek::CStringT<char>& text, const Vek::CStringT<char>&,
                                   const Vek::CStringT<char>&, int) override {
    return text;
  }
  Vek::CStringT<char> ReplaceEmailUrlPII(const Vek::CStringT<char>& text) override { return text; }
  Vek::CStringT<wchar_t> GetDefaultUserAgent() override { return {}; }
  int ParseUrlComponents(const Vek::CStringT<char>& url, Vek::CStringT<char>& scheme, Vek::CStringT<char>& host,
                         Vek::CStringT<char>& path, Vek::CStringT<char>& query) override {
    return QV_webservice::httprequest::ParseUrlComponents(url, scheme, host, path, query) ? 1 : 0;
  }
  int ParseUrlComponentsWithPort(const Vek::CStringT<char>& url, Vek::CStringT<char>& scheme,
                                 Vek::CStringT<char>& host, Vek::CStringT<char>& path, Vek::CStringT<char>& query,
                                 Vek::CStringT<char>& port) override {
    return QV_webservice::httprequest::ParseUrlComponentsWithPort(url, scheme, host, path, query, port) ? 1 : 0;
  }
  uint32_t SplitMakerErrorCode(const uint32_t& code, uint8_t) override { return code; }

 private:
  static constexpr const char* kModule = "com.vorl.module.wNet";
};

// A wall time to start the manual clock at (2023-11-14 22:13:20 UTC), in microseconds.
inline constexpr int64_t kManualWallMicros = 1'700'000'000'000'000;
inline constexpr int64_t kMicrosPerMilli = 1000;
// Task kind of the aggregator's flush.
inline constexpr int kFlushTaskKind = 32;

// Server limiting on (by the override), a clean registry, statistics and aggregator, the manual
// clock and the telemetry stand-in; all undone at the end of the scope.
class ServerLimitingScope {
 public:
  explicit ServerLimitingScope(bool enabled = true) {
    Hook()->Reset();
    Hook()->SetServerLimitingOverride(enabled ? 1 : 0);
    wNet::ratelimit::RateLimitTopNTrackingAggregator::GetInstance().ResetForTesting();
    Vek::clock::UseManualClock(kManualWallMicros);
    Telemetry().Reset();
    Telemetry().Install();
  }
  ~ServerLimitingScope() {
    // Flushes the test posted (each flush posts the next) leave with it.
    if (vorltask::IQXTManager* manager = vorltask::GetQXTManager()) (void)manager->RemoveTasksByKey(kFlushTaskKind, 0);
    Telemetry().Remove();
    Telemetry().Reset();
    Vek::clock::UseRealClock();
    wNet::ratelimit::RateLimitTopNTrackingAggregator::GetInstance().ResetForTesting();
    Hook()->Reset();
  }
  ServerLimitingScope(const ServerLimitingScope&) = delete;
  ServerLimitingScope& operator=(const ServerLimitingScope&) = delete;

  static wNet::ratelimit::IRateLimitTestHook* Hook() { return wNet::ratelimit::GetRateLimitTestHook(); }
  static wNet::host_telemetry::TelemetryStandIn& Telemetry() {
    return wNet::host_telemetry::TelemetryStandIn::Instance();
  }
  static void AdvanceMs(int64_t ms) { ASSERT_TRUE(Vek::clock::Advance(ms * kMicrosPerMilli)); }

 private:
  UrlUtilFace url_util_;
};

}  // namespace wnet_ratelimit_test
