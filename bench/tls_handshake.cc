// Full TLS handshakes against nginx on 127.0.0.1 (no connection reuse, no session resumption),
// the same chain and root on both sides, no OCSP: libcurl with the library's verifier (trust mode
// system) beside libcurl verifying by itself, with 1 and with 10 handshakes in flight. Then the
// certificate record built from DER beside d2i_X509 alone.
//
//     tls_handshake [handshakes per run (default 400)] [records (default 5000)]
//
// Each figure is the fastest of five alternating runs of each side.
//
// Prints microseconds per handshake for each side and the speed ratio (anchor: at least 0.9x of
// libcurl), and microseconds per certificate record beside d2i_X509 (anchor: at most 1.5x).
#include <curl/curl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "nginx_server.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "test_pki.h"
#include "wbtls/cert.h"
#include "wbtls/curl.h"

namespace {

// Rounds of each side per figure.
constexpr int kRounds = 5;

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

struct Transfer {
  CURL* easy = nullptr;
  std::unique_ptr<wbtls::Curl> binding;
};

// `total` GETs of `url`, `in_flight` at a time, each on a fresh connection without resumption.
// Answers the wall time in seconds, or a negative value when a transfer failed.
double Run(const std::string& url, const std::string& ca_file, bool library, int total, int in_flight) {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 0L);
  std::vector<Transfer> slots(static_cast<size_t>(in_flight));
  int started = 0;
  int done = 0;
  bool failed = false;
  auto start = [&](Transfer& t) {
    t.easy = curl_easy_init();
    curl_easy_setopt(t.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(t.easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(t.easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(t.easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(t.easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &Discard);
    if (library) {
      t.binding = std::make_unique<wbtls::Curl>();
      wbtls::TLSConfig config;
      config.SetOCSPMode(wbtls::OCSPMode::Disabled);
      t.binding->Configure(t.easy, url, config);
    } else {
      curl_easy_setopt(t.easy, CURLOPT_CAINFO, ca_file.c_str());
      curl_easy_setopt(t.easy, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(t.easy, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    curl_multi_add_handle(multi, t.easy);
    ++started;
  };
  const auto begin = std::chrono::steady_clock::now();
  for (auto& t : slots) {
    if (started < total) start(t);
  }
  while (done < total && !failed) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      if (msg->data.result != CURLE_OK) {
        std::fprintf(stderr, "transfer failed: %s\n", curl_easy_strerror(msg->data.result));
        failed = true;
      }
      for (auto& t : slots) {
        if (t.easy != msg->easy_handle) continue;
        curl_multi_remove_handle(multi, t.easy);
        curl_easy_cleanup(t.easy);
        t.easy = nullptr;
        t.binding.reset();
        ++done;
        if (started < total) start(t);
        break;
      }
    }
    if (done < total) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  for (auto& t : slots) {
    if (t.easy == nullptr) continue;
    curl_multi_remove_handle(multi, t.easy);
    curl_easy_cleanup(t.easy);
  }
  curl_multi_cleanup(multi);
  return failed ? -1 : seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 400;
  const int records = argc > 2 ? std::atoi(argv[2]) : 5000;
  if (argc > 3 || total < 1 || records < 1) {
    std::fprintf(stderr, "usage: tls_handshake [HANDSHAKES_PER_RUN [CERTIFICATE_RECORDS]]\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  wnet_test::TestFolder folder("tls-bench");
  wnet_test::TestPki pki(folder.File("pki"));
  if (!pki.ok()) {
    std::fprintf(stderr, "test PKI: %s\n", pki.error().c_str());
    return 1;
  }
  wnet_test::NginxServer::Options options;
  options.tls = true;
  options.tls_files = pki.leaf().ForServer();
  options.server_directives = "ssl_session_tickets off; ssl_session_cache off;";
  wnet_test::NginxServer nginx(folder.File("nginx"), options);
  if (!nginx.WriteFile("x", "x") || !nginx.Start()) {
    std::fprintf(stderr, "nginx did not start: %s\n", nginx.ErrorLog().c_str());
    return 1;
  }
  // The system trust store stands in as the test root.
  platform::settings::Set("tls.ca_file", Json::Value(pki.ca_bundle_file()));
  const std::string url = "https://localhost:" + std::to_string(nginx.port()) + "/x";

  std::printf("full handshakes against nginx on loopback, %d per run, fastest of %d alternating runs\n", total,
              kRounds);
  std::printf("%-10s %22s %22s %8s\n", "in flight", "library verifier us", "libcurl verify us", "speed");
  for (int in_flight : {1, 10}) {
    // One warm-up run each builds the trust stores once.
    Run(url, pki.ca_bundle_file(), true, in_flight, in_flight);
    Run(url, pki.ca_bundle_file(), false, in_flight, in_flight);
    // Alternating rounds, the fastest of each side: on a shared machine a burst of other work then
    // slows one round of each side instead of one side as a whole.
    double lib = -1;
    double bare = -1;
    for (int round = 0; round < kRounds; ++round) {
      const double lib_round = Run(url, pki.ca_bundle_file(), true, total, in_flight);
      const double bare_round = Run(url, pki.ca_bundle_file(), false, total, in_flight);
      if (lib_round < 0 || bare_round < 0) return 1;
      lib = lib < 0 ? lib_round : std::min(lib, lib_round);
      bare = bare < 0 ? bare_round : std::min(bare, bare_round);
    }
    std::printf("%-10d %22.1f %22.1f %7.2fx  (anchor >= 0.90x)\n", in_flight, lib * 1e6 / total, bare * 1e6 / total,
                bare / lib);
  }

  auto leaf = wbtls::Certificate::FromPEM(pki.leaf().cert_pem);
  if (leaf.IsError()) return 1;
  const wbtls::Bytes der = leaf.Value().DER();
  auto time_it = [&](auto&& body) {
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < records; ++i) body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() * 1e6 / records;
  };
  size_t sink = 0;
  double d2i = -1;
  double record = -1;
  for (int round = 0; round < kRounds; ++round) {
    const double d2i_round = time_it([&] {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      sink += x != nullptr;
      X509_free(x);
    });
    const double record_round = time_it([&] {
      auto cert = wbtls::Certificate::FromDER(der);
      sink += cert.Ok();
    });
    d2i = d2i < 0 ? d2i_round : std::min(d2i, d2i_round);
    record = record < 0 ? record_round : std::min(record, record_round);
  }
  std::printf("\ncertificate record from DER (%d each, fastest of %d alternating runs, sink %zu)\n", records,
              kRounds, sink);
  std::printf("%-22s %10.2f us\n%-22s %10.2f us\n%-22s %10.2fx  (anchor <= 1.50x)\n", "d2i_X509", d2i,
              "Certificate::FromDER", record, "ratio", record / d2i);
  curl_global_cleanup();
  return 0;
}
