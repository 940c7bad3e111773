// Debian's nginx serving a temporary document root on 127.0.0.1, for tests that need a real
// server (ranges, HTTP/2, large files, keep-alive behaviour).
//
//     WNET_SKIP_UNLESS_BINARY(wnet_test::NginxServer::kBinary);
//     wnet_test::TestFolder folder;
//     wnet_test::NginxServer nginx(folder.path());
//     ASSERT_TRUE(nginx.WriteFile("files/a.bin", data));
//     ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
//     ... GET nginx.Url("/files/a.bin") ...
//
// The server runs as one foreground process ("daemon off", "master_process off") with its
// configuration, document root ("<folder>/docroot"), logs and temporary files under the folder.
// It is stopped and cleaned up by Stop() or the destructor.
//
// Thread-compatible: one thread drives an instance.
#pragma once

#include "http_script.h"
#include "server_process.h"

#include <chrono>
#include <string>
#include <string_view>

namespace wnet_test {

class NginxServer {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  struct Options {
    // Serve HTTPS with this certificate (e.g. TestPki::leaf().ForServer()).
    bool tls = false;
    ServerTlsFiles tls_files;
    // With TLS: offer HTTP/2 through ALPN.
    bool http2 = false;
    // Extra directives inside the server block and the http block, and in the main context (such
    // as load_module).
    std::string server_directives;
    std::string http_directives;
    std::string main_directives;
  };

  static bool Available() { return BinaryAvailable(kBinary); }

  explicit NginxServer(std::string folder);
  NginxServer(std::string folder, Options options);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Writes a file under the document root (parents created).
  bool WriteFile(std::string_view relative_path, std::string_view content) const;

  // Writes the configuration, starts nginx on a free loopback port and waits until it accepts
  // connections; a port taken meanwhile by someone else is retried with another. False when nginx
  // does not come up within `timeout` (ErrorLog() tells why).
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Stop();

  int port() const { return port_; }
  std::string BaseUrl() const;                          // "http(s)://127.0.0.1:<port>"
  std::string Url(std::string_view path_and_query) const;
  const std::string& docroot() const { return docroot_; }
  std::string ErrorLog() const;  // nginx's error log and captured output

 private:
  std::string Config(int port) const;

  std::string folder_;
  std::string docroot_;
  Options options_;
  ServerProcess process_;
  int port_ = -1;
};

}  // namespace wnet_test
