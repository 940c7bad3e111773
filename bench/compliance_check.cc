// The outgoing-request compliance check on foreign and maker requests, side by side with a bare
// curl_url parse of the same URLs (the least any URL check costs), the four sides interleaved in
// trials. Target: a foreign request at most three times the bare parse.
//   compliance_check [ROUNDS]
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ambit/log.h"
#include "settings/settings.h"
#include "wNet/client/regulatory_checker.h"
#include "wNet/request/http_request.h"

namespace {

using QV_webservice::httprequest::CHttpRequest;
using QV_webservice::httprequest::HttpRequestCreateParam_s;

const std::vector<std::string> kForeignUrls = {
    "https://127.0.0.1:8443/api/v1/items?page=2&sort=name&filter=open",
    "https://localhost.example.test/search?q=two+words&lang=en",
    "http://127.0.0.1/a/b/c/d/e?x=1&y=2&z=3&wak_not=4",
};
const std::vector<std::string> kMakerUrls = {
    "https://api.maker.test/v2/session?client=desktop&ver=5",
    "https://files.maker.test/upload/part?id=42&offset=1048576",
    "https://maker.test/",
};

// Microseconds per call of `one` over every URL, `rounds` times.
double MicrosPerCall(int rounds, size_t count, const std::function<bool(size_t)>& one) {
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < count; ++i) {
      if (!one(i)) {
        std::fprintf(stderr, "call %zu failed\n", i);
        std::exit(1);
      }
    }
  }
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  return us / (static_cast<double>(rounds) * static_cast<double>(count));
}

// One measured side: the per-call time of every trial.
struct Side {
  const char* name;
  size_t count;
  std::function<bool(size_t)> one;
  std::vector<double> trials;
  double Median() const {
    std::vector<double> sorted = trials;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
  double Best() const { return *std::min_element(trials.begin(), trials.end()); }
};

// Runs the sides in turn, `trials` times, each trial `rounds` rounds: both sides of a comparison
// meet the same interference from other work on the cores, so their ratio holds on a busy machine.
void Interleave(std::vector<Side*> sides, int trials, int rounds) {
  for (Side* side : sides) (void)MicrosPerCall(rounds / 10 + 1, side->count, side->one);  // warm-up
  for (int t = 0; t < trials; ++t) {
    for (Side* side : sides) side->trials.push_back(MicrosPerCall(rounds, side->count, side->one));
  }
}

std::vector<std::unique_ptr<CHttpRequest>> Requests(const std::vector<std::string>& urls) {
  std::vector<std::unique_ptr<CHttpRequest>> out;
  for (const auto& url : urls) {
    HttpRequestCreateParam_s param(7, url);
    auto request = std::make_unique<CHttpRequest>(param);
    (void)request->AddHeader(L"Accept: application/json", L"Accept", L"application/json");
    (void)request->AddHeader(L"X-Trace: 1", L"X-Trace", L"1");
    (void)request->AddCookie(L"theme", Vek::CSensitiveStringT<char>("dark"));
    out.push_back(std::move(request));
  }
  return out;
}

constexpr int kTrials = 200;

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (rounds <= 0) rounds = 20000;
  ambit::SetMaxLevel(1);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Json::Value domains(Json::arrayValue);
  domains.append("maker.test");
  platform::settings::Set("wnetutils.maker_domains", domains);

  auto bare = [](const std::vector<std::string>& urls) {
    return [&urls](size_t i) {
      CURLU* handle = curl_url();
      const bool ok = curl_url_set(handle, CURLUPART_URL, urls[i].c_str(), 0) == CURLUE_OK;
      curl_url_cleanup(handle);
      return ok;
    };
  };
  wRegulatoryChecker checker;
  auto foreignRequests = Requests(kForeignUrls);
  auto makerRequests = Requests(kMakerUrls);
  auto check = [&checker](std::vector<std::unique_ptr<CHttpRequest>>& requests) {
    return [&checker, &requests](size_t i) { return checker.CheckRequest(requests[i].get()).passed == 1; };
  };

  Side bareForeign{"bare curl_url parse, foreign URLs", kForeignUrls.size(), bare(kForeignUrls), {}};
  Side foreign{"CheckRequest, foreign requests", kForeignUrls.size(), check(foreignRequests), {}};
  Side bareMaker{"bare curl_url parse, maker URLs", kMakerUrls.size(), bare(kMakerUrls), {}};
  Side maker{"CheckRequest, maker requests", kMakerUrls.size(), check(makerRequests), {}};
  Interleave({&bareForeign, &foreign, &bareMaker, &maker}, kTrials, std::max(1, rounds / kTrials));

  std::printf("calls per row: %d, in %d interleaved trials\n", std::max(1, rounds / kTrials) * kTrials * 3, kTrials);
  std::printf("%-36s %10s %10s   %s\n", "", "median us", "best us", "median ratio to its anchor");
  // The ratio is the median of the trials' own ratios: a trial's two sides ran next to each other,
  // under the same load.
  const auto row = [](const Side& side, const Side& anchor, const char* note) {
    if (&side == &anchor) {
      std::printf("%-36s %10.3f %10.3f   1.00 (anchor)\n", side.name, side.Median(), side.Best());
      return;
    }
    std::vector<double> ratios;
    for (size_t t = 0; t < side.trials.size(); ++t) ratios.push_back(side.trials[t] / anchor.trials[t]);
    std::sort(ratios.begin(), ratios.end());
    std::printf("%-36s %10.3f %10.3f   %.2f%s\n", side.name, side.Median(), side.Best(), ratios[ratios.size() / 2],
                note);
  };
  row(bareForeign, bareForeign, "");
  row(foreign, bareForeign, "  target <= 3.00");
  row(bareMaker, bareMaker, "");
  row(maker, bareMaker, "");
  curl_global_cleanup();
  return 0;
}
