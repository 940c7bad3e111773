// The upload service (tests/support/upload_server.js, node with Debian's busboy) on a free loopback
// port, plain or TLS, run by the server launcher for one test and stopped with it. It keeps its
// bodies and state under the folder it is given.
//
//     wnet_test::UploadService service(folder.File("service"));
//     ASSERT_TRUE(service.ok()) << service.log();
//     ... POST a form to service.Url("/simple") ...
//     Json::Value state = service.State();   // requests, headers, fields, parts and their SHA-256
//     service.AddFault({{"kind", "part"}, {"action", "reset"}, {"after", 100000}});
//
// Control requests go over plain libcurl (curl_fetch.h). Thread-compatible: one thread drives an
// instance.
#pragma once

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "curl_fetch.h"
#include "http_script.h"
#include "loopback_port.h"
#include "node_ws_server.h"
#include "server_process.h"

namespace wnet_test {

// True when node and Debian's busboy are installed.
inline bool UploadServiceAvailable() {
  return BinaryAvailable(kNode) && std::filesystem::exists(std::string(kNodeModules) + "/busboy/package.json");
}

class UploadService {
 public:
  // `tls` (with its CA bundle for the control requests) makes it an https service.
  explicit UploadService(const std::string& stateDir, const ServerTlsFiles* tls = nullptr, std::string caFile = {})
      : port_(PickFreeLoopbackPort()), tls_(tls != nullptr), ca_file_(std::move(caFile)), state_dir_(stateDir) {
    std::filesystem::create_directories(stateDir);
    const char* sources = std::getenv("WNET_TEST_SOURCE_DIR");
    ProcessSpec spec;
    spec.binary = kNode;
    spec.args.push_back(std::string(sources != nullptr ? sources : ".") + "/tests/support/upload_server.js");
    spec.args.push_back(std::to_string(port_));
    spec.args.push_back(stateDir);
    if (tls_) {
      spec.args.push_back(tls->cert_chain_file);
      spec.args.push_back(tls->key_file);
    }
    spec.env = {std::string("NODE_PATH=") + kNodeModules};
    spec.log_file = stateDir + "/service.log";
    ok_ = process_.Start(spec) && process_.WaitForPort(port_, std::chrono::seconds(30));
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string BaseUrl() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  std::string Url(const std::string& path) const { return BaseUrl() + path; }
  std::string log() const { return process_.LogText(); }
  const std::string& state_dir() const { return state_dir_; }

  // Every request the service saw and its uploads; null when it did not answer.
  Json::Value State() const {
    const FetchResult got = Fetch(Url("/_ctl/state"), Options());
    Json::Value value;
    if (got.code != CURLE_OK || got.status != 200) return value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(got.body.data(), got.body.data() + got.body.size(), &value, &errors)) return Json::Value();
    return value;
  }
  // The requests of one kind ("simple", "part", "init", "complete", "abort", "raw"), in order.
  Json::Value Requests(const std::string& kind) const {
    Json::Value out(Json::arrayValue);
    const Json::Value state = State();
    for (const Json::Value& request : state["requests"]) {
      if (request["kind"].asString() == kind) out.append(request);
    }
    return out;
  }
  bool AddFault(const Json::Value& fault) const { return Control("/_ctl/fault", fault); }
  bool Reset() const { return Control("/_ctl/reset", Json::Value(Json::objectValue)); }

 private:
  FetchOptions Options() const {
    FetchOptions options;
    options.ca_file = ca_file_;
    options.timeout_ms = 20000;
    return options;
  }
  bool Control(const std::string& path, const Json::Value& body) const {
    FetchOptions options = Options();
    options.method = "POST";
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    options.body = Json::writeString(writer, body);
    options.headers = {"Content-Type: application/json"};
    const FetchResult got = Fetch(Url(path), options);
    return got.code == CURLE_OK && got.status == 200;
  }

  int port_;
  bool tls_;
  std::string ca_file_;
  std::string state_dir_;
  ServerProcess process_;
  bool ok_ = false;
};

}  // namespace wnet_test
