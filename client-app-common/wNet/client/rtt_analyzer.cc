#include "wNet/client/rtt_analyzer.h"

#include "wNet/request/http_request.h"
#include "wNet/request/request_diagnostic_info.h"
#include "wNet/request/trace_points.h"
#include "wNet/request/url_helpers.h"

namespace wNet {

namespace {

URLRequestRTTAnalyzer::Stat FirstStat(double sample) {
  return URLRequestRTTAnalyzer::Stat{sample, 1, sample, sample, sample};
}

// Sums and averages stay in floating-point seconds: whole-second integers would make every
// sub-second sample count as 0.
void Update(URLRequestRTTAnalyzer::Stat& stat, double sample) {
  stat.count += 1;
  stat.sum += sample;
  stat.average = stat.sum / stat.count;
  if (sample < stat.minimum) stat.minimum = sample;
  if (sample > stat.maximum) stat.maximum = sample;
}

// Milliseconds from the request's creation to trace point `id`; 0 when either is missing.
double MillisSinceCreation(const RequestDiagnosticInfo& record, int id) {
  if (!record.HasTracePoint(kTraceCreateTime) || !record.HasTracePoint(id)) return 0;
  return (record.GetTraceTime(id) - record.GetTraceTime(kTraceCreateTime)).InMillisecondsF();
}

// The TCP connect time in milliseconds, kept fractional: whole milliseconds would turn every
// connect on a fast network into 0, which reads as a reused connection.
double TcpConnectMillis(const RequestDiagnosticInfo& record) {
  if (!record.HasTracePoint(kTraceTcpCost)) return 0;
  return record.GetTraceDouble(kTraceTcpCost) * 1000;
}

}  // namespace

void URLRequestRTTAnalyzer::AddSample(QV_webservice::httprequest::IHttpRequest* request) {
  if (request == nullptr) return;
  RequestDiagnosticInfo& record = request->GetDiagnosticRecord();
  const double samples[4] = {
      TcpConnectMillis(record),
      MillisSinceCreation(record, kTraceFirstHeaderTime),
      MillisSinceCreation(record, kTraceFirstDataTime),
      MillisSinceCreation(record, kTraceCompletionStartTime),
  };
  for (double ms : samples) {
    if (!(ms > 0)) return;
  }
  // Parsed only for a sample that counts: a request on a kept connection has no connect time.
  Vek::CStringT<char> scheme, host, path, query, port;
  if (!QV_webservice::httprequest::ParseUrlComponentsWithPort(request->GetUrl(), scheme, host, path, query, port)) {
    return;
  }
  const int32_t version = static_cast<int32_t>(record.GetTraceNumber(kTraceHttpVersion));
  const double s[4] = {samples[0] / 1000, samples[1] / 1000, samples[2] / 1000, samples[3] / 1000};

  HostEntry& entry = hosts_[host.str()];
  auto found = entry.find(version);
  if (found == entry.end()) {
    entry.emplace(version, SampleSet{FirstStat(s[0]), FirstStat(s[1]), FirstStat(s[2]), FirstStat(s[3])});
    return;
  }
  SampleSet& set = found->second;
  Update(set.tcpConnect, s[0]);
  Update(set.firstHeader, s[1]);
  Update(set.firstData, s[2]);
  Update(set.completion, s[3]);
}

}  // namespace wNet
