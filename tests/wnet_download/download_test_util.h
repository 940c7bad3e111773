// Shared pieces of the download item and file tests: the main runner driven by the test thread,
// a small tmpfs in a private mount namespace (a full disk and a second file system on demand), a
// recording destination observer, an in-memory cipher backend and payload helpers.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <openssl/sha.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/main_loop.h"
#include "test_folder.h"
#include "veklib/clock.h"
#include "vorltask/manager_control.h"
#include "vorltask/qxt_manager.h"
#include "wNet/filexfer/download/download_item.h"
#include "wNet/request/helpers/cipher_stream_factory.h"

namespace wxfer_test {

inline constexpr auto kWait = std::chrono::seconds(20);

// Deterministic bytes.
inline std::string Payload(size_t size, uint32_t seed = 2463534242u) {
  std::string data(size, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    data[i] = static_cast<char>(x);
  }
  return data;
}

// Lower-case hex SHA-256.
inline std::string HexSha256(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

inline bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

using wnet_test::ReadWholeFile;

// The names in a folder, sorted ("." and ".." left out).
inline std::vector<std::string> FolderEntries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The test thread drives "main.thread.runner"; the file runner is a thread of the task manager.
// Ending the fixture shuts every runner down, so no task outlives the test.
class RunnerScope {
 public:
  RunnerScope() : loop_(std::make_unique<host::MainLoop>()) {}
  ~RunnerScope() {
    loop_.reset();
    vorltask::ShutdownQXTManager();
    if (Vek::clock::IsManual()) Vek::clock::UseRealClock();
  }
  bool RunUntil(const std::function<bool()>& condition) { return loop_->RunUntil(condition, kWait); }
  void RunFor(std::chrono::milliseconds duration) { loop_->RunFor(duration); }

 private:
  std::unique_ptr<host::MainLoop> loop_;
};

// A tmpfs of `bytes` mounted over a folder, visible only to this process (a private mount
// namespace, inside a user namespace when the process is not privileged). Must be made before the
// process starts a thread. ok() false when the system does not allow it.
class ScratchTmpfs {
 public:
  ScratchTmpfs(const std::string& folder, size_t bytes) : folder_(folder) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    int flags = CLONE_NEWNS;
    if (uid != 0) flags |= CLONE_NEWUSER;
    if (::unshare(flags) != 0) return;
    if (uid != 0) {
      WriteBytes("/proc/self/setgroups", "deny");
      WriteBytes("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
      WriteBytes("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    // Nothing mounted here may reach the parent namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    ::mkdir(folder.c_str(), 0700);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    ok_ = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~ScratchTmpfs() {
    if (ok_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return folder_; }

 private:
  std::string folder_;
  bool ok_ = false;
};

// When no tmpfs can be had: writes past `bytes` fail with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ {};
  void (*old_handler_)(int) = SIG_DFL;
  bool ok_ = false;
};

// Records what a download file reports (called on the file runner).
class RecordingDestination : public wXfer::DownloadDestinationObserver {
 public:
  struct Update {
    int64_t bytes = 0;
    std::vector<wXfer::ReceivedSlice> slices;
  };
  void DestinationUpdate(int64_t, int64_t, const std::vector<wXfer::ReceivedSlice>&) override {}
  void DestinationError(wXfer::DownloadInterruptReason, int64_t) override {}
  void DestinationCompleted(int64_t) override {}
  void DestinationUpdateBridge(int64_t bytes, int64_t, const std::vector<wXfer::ReceivedSlice>& slices) override {
    std::lock_guard<std::mutex> guard(lock_);
    updates_.push_back(Update{bytes, slices});
  }
  void DestinationErrorBridge(wXfer::DownloadInterruptReason reason, int64_t bytes) override {
    std::lock_guard<std::mutex> guard(lock_);
    error_ = reason;
    error_bytes_ = bytes;
    ++ends_;
  }
  void DestinationCompletedBridge(int64_t total, bool closed) override {
    std::lock_guard<std::mutex> guard(lock_);
    completed_total_ = total;
    closed_ = closed;
    ++ends_;
  }
  int ends() const {
    std::lock_guard<std::mutex> guard(lock_);
    return ends_;
  }
  size_t update_count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return updates_.size();
  }
  Update last_update() const {
    std::lock_guard<std::mutex> guard(lock_);
    return updates_.empty() ? Update{} : updates_.back();
  }
  wXfer::DownloadInterruptReason error() const {
    std::lock_guard<std::mutex> guard(lock_);
    return error_;
  }
  int64_t error_bytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return error_bytes_;
  }
  int64_t completed_total() const {
    std::lock_guard<std::mutex> guard(lock_);
    return completed_total_;
  }
  bool closed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return closed_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Update> updates_;
  wXfer::DownloadInterruptReason error_ = wXfer::DOWNLOAD_INTERRUPT_REASON_NONE;
  int64_t error_bytes_ = -1;
  int64_t completed_total_ = -1;
  bool closed_ = false;
  int ends_ = 0;
};

// A cipher backend for tests: each byte is XORed with the bytes of "<key A>|<key B>" in turn. It
// remembers the last second key it was made with (never a real secret).
class XorCipherBackend : public QV_webservice::ICipherStreamBackend {
 public:
  class Stream : public Vek::VekDecFileStream {
   public:
    explicit Stream(XorCipherBackend* owner) : owner_(owner) {}
    int InitWith(Vek::EncryptAlg, std::string_view key, std::string_view second_key, unsigned, Vek::IVorlCryptoUtil*,
                 std::string_view, int) override {
      key_ = std::string(key) + "|" + std::string(second_key);
      owner_->last_second_key = std::string(second_key);
      return 1;
    }
    size_t Write(const void*, size_t size) override { return size; }
    bool Reset(int64_t) override {
      position_ = 0;
      return true;
    }
    bool DecryptData() override { return true; }
    int DecryptData(const char* data, size_t length, Vek::CStringT<char>& out) override {
      std::string plain(data, length);
      for (char& c : plain) c = static_cast<char>(c ^ key_[position_++ % key_.size()]);
      out = Vek::CStringT<char>(out.str() + plain);
      return 0;
    }
    bool Close() override { return true; }
    bool CloseFile() override { return true; }
    int64_t TotalDataSize() override { return -1; }
    void SetTotalDataSize(int64_t) override {}

   private:
    XorCipherBackend* owner_;
    std::string key_;
    uint64_t position_ = 0;
  };

  std::unique_ptr<Vek::VekEncFileStream> NewEncFileStream() override { return nullptr; }
  std::unique_ptr<Vek::VekDecFileStream> NewDecFileStream() override { return std::make_unique<Stream>(this); }
  std::unique_ptr<Vek::VekDecMemStream> NewDecMemStream() override { return nullptr; }

  static std::string Encipher(const std::string& plain, const std::string& key_a, const std::string& key_b) {
    const std::string key = key_a + "|" + key_b;
    std::string out = plain;
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
    return out;
  }

  std::string last_second_key;
};

}  // namespace wxfer_test
