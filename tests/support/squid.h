// squid on a free loopback port with Basic authentication (basic_ncsa_auth over an htpasswd file
// whose hash `openssl passwd -apr1` makes), started by a test and stopped with it. No cache, no
// access log; squid's own log goes to the test's folder.
//
// squid started by root runs as its unprivileged user, so the folder is opened for reading and the
// htpasswd file (a hash of a test password) made world-readable.
//
// Thread-compatible: one thread drives an instance.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "loopback_port.h"
#include "server_process.h"
#include "test_folder.h"

namespace wnet_test {

inline constexpr char kSquid[] = "/usr/sbin/squid";
inline constexpr char kSquidBasicAuth[] = "/usr/lib/squid/basic_ncsa_auth";

class Squid {
 public:
  Squid(const TestFolder& folder, const std::string& user, const std::string& password)
      : port_(PickFreeLoopbackPort()) {
    std::string hash;
    if (!PasswordHash(password, hash)) return;
    const std::string htpasswd = folder.File("squid.htpasswd");
    if (!folder.WriteFile("squid.htpasswd", user + ":" + hash + "\n")) return;
    ::chmod(folder.path().c_str(), 0755);
    ::chmod(htpasswd.c_str(), 0644);
    const std::string config = "http_port 127.0.0.1:" + std::to_string(port_) +
                               "\nauth_param basic program " + kSquidBasicAuth + " " + htpasswd +
                               "\nauth_param basic realm loopback\nacl authed proxy_auth REQUIRED\n"
                               "http_access allow authed\nhttp_access deny all\ncache deny all\ncache_mem 8 MB\n"
                               "pid_filename none\naccess_log none\ncache_log stdio:/dev/stderr\n"
                               "logfile_rotate 0\nshutdown_lifetime 0 seconds\npinger_enable off\n"
                               "dns_nameservers 127.0.0.1\ncoredump_dir " +
                               folder.path() + "\n";
    if (!folder.WriteFile("squid.conf", config)) return;
    ProcessSpec spec;
    spec.binary = kSquid;
    spec.args = {"-N", "-d", "1", "-f", folder.File("squid.conf")};
    spec.log_file = folder.File("squid.log");
    ok_ = process_.Start(spec) && process_.WaitForPort(port_, std::chrono::seconds(20));
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string log() const { return process_.LogText(); }

 private:
  // `openssl passwd -apr1` of the password, read from standard input so no shell sees it.
  static bool PasswordHash(const std::string& password, std::string& hash) {
    const std::string command = "printf '%s\\n' \"$WNET_SQUID_PW\" | openssl passwd -apr1 -stdin";
    ::setenv("WNET_SQUID_PW", password.c_str(), 1);
    FILE* pipe = ::popen(command.c_str(), "r");
    ::unsetenv("WNET_SQUID_PW");
    if (pipe == nullptr) return false;
    char buffer[256] = {};
    const bool read = std::fgets(buffer, sizeof(buffer), pipe) != nullptr;
    const int status = ::pclose(pipe);
    if (!read || status != 0) return false;
    hash = buffer;
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    return !hash.empty();
  }

  int port_;
  ServerProcess process_;
  bool ok_ = false;
};

}  // namespace wnet_test
