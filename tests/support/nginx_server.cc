/*
 * Runs nginx as a child process from a configuration generated for each launch attempt. The
 * constructor prepares the folders, and files written under the document root are what the server
 * block serves. Starting picks a free port, renders and writes the configuration for it, launches
 * the binary and waits for the port to accept. The port member is set only after that succeeds and
 * returns to -1 on stop, so URLs are meaningful only in between.
 */
#include "nginx_server.h"

#include "loopback_port.h"
#include "test_folder.h"

#include <filesystem>

namespace wnet_test {
namespace {

constexpr int kPortAttempts = 3;

}  // namespace

NginxServer::NginxServer(std::string folder) : NginxServer(std::move(folder), Options()) {}

// docroot_ is built from folder_, not from the moved-from parameter, which relies on folder_ being
// declared first in the class.
NginxServer::NginxServer(std::string folder, Options options)
    : folder_(std::move(folder)), docroot_(folder_ + "/docroot"), options_(std::move(options)) {
  std::error_code ec;
  std::filesystem::create_directories(docroot_, ec);
  std::filesystem::create_directories(folder_ + "/nginx/tmp", ec);
}

NginxServer::~NginxServer() { Stop(); }

bool NginxServer::WriteFile(std::string_view relative_path, std::string_view content) const {
  std::string relative(relative_path);
  // The ".." test is a plain substring search, so a harmless name such as "a..b" is refused too.
  if (relative.empty() || relative.front() == '/' || relative.find("..") != std::string::npos) return false;
  return WriteWholeFile(docroot_ + "/" + relative, content);
}

std::string NginxServer::Config(int port) const {
  const std::string base = folder_ + "/nginx";
  std::string listen = "127.0.0.1:" + std::to_string(port);
  if (options_.tls) listen += " ssl";
  if (options_.tls && options_.http2) listen += " http2";
  std::string conf;
  // Main directives go first because nginx rejects load_module once the events or http block has
  // been seen.
  conf += options_.main_directives + "\n";
  conf += "master_process off;\n";
  conf += "worker_processes 1;\n";
  conf += "pid " + base + "/nginx.pid;\n";
  conf += "error_log " + base + "/error.log info;\n";
  conf += "events { worker_connections 128; }\n";
  conf += "http {\n";
  conf += "  access_log " + base + "/access.log;\n";
  // Each temporary path is redirected into the test folder, since the built-in defaults usually
  // point at system directories an ordinary user cannot write.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += std::string("  ") + temp + "_temp_path " + base + "/tmp/" + temp + ";\n";
  }
  conf += "  types { text/html html; text/plain txt; application/json json; application/octet-stream bin; }\n";
  conf += "  default_type application/octet-stream;\n";
  conf += "  sendfile on;\n";
  conf += "  keepalive_timeout 5s;\n";
  conf += options_.http_directives + "\n";
  conf += "  server {\n";
  conf += "    listen " + listen + ";\n";
  conf += "    server_name localhost 127.0.0.1;\n";
  conf += "    root " + docroot_ + ";\n";
  if (options_.tls) {
    conf += "    ssl_certificate " + options_.tls_files.cert_chain_file + ";\n";
    conf += "    ssl_certificate_key " + options_.tls_files.key_file + ";\n";
    conf += "    ssl_protocols TLSv1.2 TLSv1.3;\n";
  }
  conf += options_.server_directives + "\n";
  conf += "  }\n";
  conf += "}\n";
  return conf;
}

bool NginxServer::Start(std::chrono::milliseconds timeout) {
  // A repeated call keeps the running server and its port; nothing is rewritten.
  if (process_.Running()) return true;
  const std::string base = folder_ + "/nginx";
  // One deadline covers all attempts: if the first uses 3 s of 10 s, the next can wait at most 7
  // s.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    int port = PickFreeLoopbackPort();
    if (port <= 0) return false;
    const std::string conf_file = base + "/nginx.conf";
    if (!WriteWholeFile(conf_file, Config(port))) return false;
    ProcessSpec spec;
    spec.binary = kBinary;
    // "-e" directs errors to the test folder even before the configuration is read, and "daemon
    // off;" keeps nginx in the foreground so the launched process is the server itself.
    spec.args = {"-p", base + "/", "-e", base + "/error.log", "-c", conf_file, "-g", "daemon off;"};
    spec.working_dir = base;
    spec.log_file = base + "/output.log";
    process_.Stop();
    if (!process_.Start(spec)) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (process_.WaitForPort(port, left)) {
      port_ = port;
      return true;
    }
    // nginx ended (most often: the port was taken meanwhile) or did not come up in time.
    process_.Stop(std::chrono::seconds(2));
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return false;
}

void NginxServer::Stop() {
  process_.Stop();
  port_ = -1;
}

std::string NginxServer::BaseUrl() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string NginxServer::Url(std::string_view path_and_query) const { return BaseUrl() + std::string(path_and_query); }

std::string NginxServer::ErrorLog() const {
  // Both files are joined because messages printed to the captured output may not appear in
  // nginx's own log.
  return ReadWholeFile(folder_ + "/nginx/error.log") + ReadWholeFile(folder_ + "/nginx/output.log");
}

}  // namespace wnet_test
