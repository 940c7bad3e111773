/*
 * Keeps string values by section and key in memory and mirrors them to one encrypted file in a
 * private folder. Loading runs ReadPrivateFile, ReadKeyLocked, Open and ParseValues in that order;
 * saving writes JSON, gets or creates the key, seals the text and replaces the file whole.
 * SetValue and RemoveValue work on a copy of the map and adopt it only after the save succeeded,
 * so memory does not run ahead of the disk. The methods ending in Locked expect mu_ to be held by
 * their caller.
 */
#include "vekbiz/app_prop_store.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include "ambit/log.h"
#include "settings/settings.h"
#include "veklib/file_util.h"
#include "veklib/secure_wipe.h"
#include "veklib/utf8.h"

namespace Vek {
namespace {

constexpr char kMagic[4] = {'V', 'P', 'S', '1'};
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// A sealed file is magic (4 bytes), nonce (12), tag (16), then the ciphertext, so the header takes
// 32 bytes.
constexpr size_t kHeaderSize = sizeof(kMagic) + kNonceSize + kTagSize;
constexpr size_t kMaxDataFile = 16u << 20;

// Wipes a string that held key material or plain store content when it goes out of scope.
struct WipeOnExit {
  // Declare the guard after its string: locals are destroyed in reverse order, so the bytes are
  // wiped while the string still owns them.
  std::string& s;
  ~WipeOnExit() { SecureWipe(s.data(), s.size()); }
};

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Encrypts with AES-256-GCM, which takes 32 key bytes from the pointer without being told a
// length; ReadKeyLocked hands out keys of just that size.
bool Seal(const std::string& key, const std::string& plain, std::string* sealed) {
  unsigned char nonce[kNonceSize];
  // GCM must not see the same nonce twice under one key, so each save draws a fresh random one.
  if (RAND_bytes(nonce, sizeof(nonce)) != 1) return false;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  std::string out(kHeaderSize + plain.size(), '\0');
  auto* body = reinterpret_cast<unsigned char*>(out.data()) + kHeaderSize;
  int len = 0;
  int total = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), nonce) != 1) return false;
  // A null output buffer feeds the magic in as authenticated data: it is not encrypted, but the
  // tag covers it.
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic), sizeof(kMagic)) != 1)
    return false;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), body, &len, Bytes(plain), static_cast<int>(plain.size())) != 1)
    return false;
  // With no plain text, len still holds the count from the magic and would be wrong as a body
  // length.
  total = plain.empty() ? 0 : len;
  // GCM adds no padding, so the body stays as long as the plain text. The tag can be fetched only
  // after this call.
  if (EVP_EncryptFinal_ex(ctx.get(), body + total, &len) != 1) return false;
  unsigned char tag[kTagSize];
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) return false;
  std::memcpy(out.data(), kMagic, sizeof(kMagic));
  std::memcpy(out.data() + sizeof(kMagic), nonce, kNonceSize);
  std::memcpy(out.data() + sizeof(kMagic) + kNonceSize, tag, kTagSize);
  *sealed = std::move(out);
  return true;
}

bool Open(const std::string& key, const std::string& sealed, std::string* plain) {
  // The length test also guards the fixed offsets below: with fewer than 32 bytes, the nonce or
  // tag would be read past the end.
  if (sealed.size() < kHeaderSize || std::memcmp(sealed.data(), kMagic, sizeof(kMagic)) != 0) return false;
  const auto* nonce = Bytes(sealed) + sizeof(kMagic);
  unsigned char tag[kTagSize];
  std::memcpy(tag, sealed.data() + sizeof(kMagic) + kNonceSize, kTagSize);
  const size_t body_size = sealed.size() - kHeaderSize;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  std::string out(body_size, '\0');
  WipeOnExit wipe{out};
  int len = 0;
  int total = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), nonce) != 1) return false;
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic), sizeof(kMagic)) != 1)
    return false;
  if (body_size > 0) {
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                          Bytes(sealed) + kHeaderSize, static_cast<int>(body_size)) != 1)
      return false;
    total = len;
  }
  // The tag has to be in place before the final call, which compares it; until that succeeds, the
  // decrypted bytes are unverified and stay in out.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1) return false;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &len) != 1) return false;
  out.resize(static_cast<size_t>(total + len));
  *plain = out;  // the caller wipes its copy
  return true;
}

// {"section": {"key": "value"}} into `values`; false for any other shape.
bool ParseValues(const std::string& text, std::map<std::string, std::map<std::string, std::string>>* values) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = 16;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return false;
  } catch (const std::exception&) {
    return false;
  }
  if (!root.isObject()) return false;
  // Filled aside, so a bad entry halfway through leaves the caller's map as it was. A section
  // without keys leaves no entry.
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const auto& section : root.getMemberNames()) {
    const Json::Value& keys = root[section];
    if (!keys.isObject()) return false;
    for (const auto& key : keys.getMemberNames()) {
      if (!keys[key].isString()) return false;
      out[section][key] = keys[key].asString();
    }
  }
  *values = std::move(out);
  return true;
}

std::string Utf8(const CStringT<wchar_t>& text) { return WideToUtf8(text.view()); }

enum class PrivateRead {
  kOk,       // read whole into the output
  kMissing,  // no file at the path
  kRefused,  // a link, not a regular file, another user's file or one with rights beyond 0600
  kFailed,   // unreadable or larger than the bound
};

// Reads a store file only when it is this user's own regular file with mode 0600: a file another
// user planted (or a link to one) is never loaded as the store or its key.
PrivateRead ReadPrivateFile(const FilePath& path, std::string* out, size_t max_size) {
  // O_NOFOLLOW makes a link at the last path component fail with ELOOP; O_NONBLOCK keeps open from
  // hanging on a FIFO, which the S_ISREG test then refuses.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return PrivateRead::kMissing;
    return errno == ELOOP ? PrivateRead::kRefused : PrivateRead::kFailed;
  }
  struct stat st {};
  // Asked of the open descriptor, so the answer concerns the very file that is read, even if the
  // path changes meanwhile. The mode must be exactly 0600: 0400 is refused too.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0600) {
    ::close(fd);
    return PrivateRead::kRefused;
  }
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || data.size() + static_cast<size_t>(n) > max_size) {
      ::close(fd);
      SecureWipe(data.data(), data.size());
      SecureWipe(buffer, sizeof(buffer));
      return PrivateRead::kFailed;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  SecureWipe(buffer, sizeof(buffer));
  *out = std::move(data);
  return PrivateRead::kOk;
}

}  // namespace

CVorlAppPropStore::CVorlAppPropStore(const FilePath& folder) : folder_(folder) {
  std::lock_guard<std::mutex> lock(mu_);
  // A process killed while it saved left its temporary file behind; nobody else would remove it.
  if (!folder_.empty()) {
    if (const size_t removed = RemoveAbandonedTempFiles(DataFilePath())) {
      WLOG(3, "Bv4Tr8Km2Qs", << "property store: " << removed << " abandoned temporary file(s) removed");
    }
  }
  LoadLocked();
}

CVorlAppPropStore::~CVorlAppPropStore() {
  for (auto& [section, keys] : values_) {
    for (auto& [key, value] : keys) SecureWipe(value.data(), value.size());
  }
}

void CVorlAppPropStore::Reload() {
  std::lock_guard<std::mutex> lock(mu_);
  LoadLocked();
}

// create separates saving from loading: a save may make a missing key, while a load must not,
// since a new key could not open an existing file.
bool CVorlAppPropStore::ReadKeyLocked(bool create, std::string* key) {
  const FilePath path = KeyFilePath();
  if (folder_.empty()) return false;
  // Two rounds, because another process may create the key between the read and the open; the
  // second round then reads that key.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string bytes;
    // The limit is one byte over the key size, so a 33-byte file is still read and logged as a
    // wrong size, while a longer one comes back as kFailed.
    const PrivateRead read = ReadPrivateFile(path, &bytes, kKeySize + 1);
    if (read == PrivateRead::kRefused) {
      WLOG(1, "Ak8Lw3Fy6Rn", << "property store key file refused (not this user's own 0600 file): " << path.value());
      return false;
    }
    if (read == PrivateRead::kOk) {
      if (bytes.size() != kKeySize) {
        SecureWipe(bytes.data(), bytes.size());
        WLOG(1, "Ak3Zr9Tq2Wm", << "property store key file has a wrong size: " << path.value());
        return false;
      }
      *key = std::move(bytes);
      return true;
    }
    if (!create || read != PrivateRead::kMissing) return false;
    if (!CreateDirectories(folder_)) return false;
    unsigned char fresh[kKeySize];
    if (RAND_bytes(fresh, sizeof(fresh)) != 1) return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      SecureWipe(fresh, sizeof(fresh));
      if (errno == EEXIST) continue;  // made meanwhile: read that one
      return false;
    }
    // Synced before the key is used: data sealed with a key that never reached the disk could not
    // be opened after a crash.
    const bool ok = ::write(fd, fresh, sizeof(fresh)) == static_cast<ssize_t>(sizeof(fresh)) && ::fsync(fd) == 0;
    ::close(fd);
    // A partly written key file would be refused for its size on later reads, so it is removed.
    if (!ok) {
      ::unlink(path.c_str());
      SecureWipe(fresh, sizeof(fresh));
      return false;
    }
    key->assign(reinterpret_cast<const char*>(fresh), sizeof(fresh));
    SecureWipe(fresh, sizeof(fresh));
    return true;
  }
  return false;
}

void CVorlAppPropStore::LoadLocked() {
  // Emptied first, so each early return below leaves an empty store, not the values from before a
  // Reload.
  values_.clear();
  if (folder_.empty()) {
    WLOG(1, "Bv2Tq7Nd4Hs", << "property store has no private folder; values are not kept");
    return;
  }
  const FilePath data_path = DataFilePath();
  std::string sealed;
  const PrivateRead read = ReadPrivateFile(data_path, &sealed, kMaxDataFile);
  if (read == PrivateRead::kMissing) return;
  if (read == PrivateRead::kRefused) {
    // Not ours to load, and not ours to move: the next save replaces it with a file of our own.
    WLOG(1, "Bv9Kc4Wm1Zt", << "property store file refused (not this user's own 0600 file): " << data_path.value());
    return;
  }
  std::string key;
  std::string plain;
  WipeOnExit wipe_key{key};
  WipeOnExit wipe_plain{plain};
  Values loaded;
  // The steps run left to right and stop at the first failure. A wrong key and altered ciphertext
  // look alike here, since both fail the tag check in Open.
  const bool ok = read == PrivateRead::kOk && ReadKeyLocked(false, &key) && Open(key, sealed, &plain) &&
                  ParseValues(plain, &loaded);
  if (ok) {
    values_ = std::move(loaded);
    return;
  }
  // The next save replaces the data file, so the unreadable one is first moved to another name.
  const FilePath aside(data_path.value() + ".corrupt");
  ReplaceFile(data_path, aside);
  WLOG(1, "Bv6Hn2Qx8Lp", << "property store cannot be read; moved aside to " << aside.value());
}

bool CVorlAppPropStore::SaveLocked(const Values& values) {
  Json::Value root(Json::objectValue);
  for (const auto& [section, keys] : values) {
    Json::Value& node = root[section];
    // An empty section must still be written as an object; ParseValues refuses the whole text for
    // a null one.
    node = Json::Value(Json::objectValue);
    for (const auto& [key, value] : keys) node[key] = value;
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::string plain = Json::writeString(builder, root);
  WipeOnExit wipe_plain{plain};
  std::string key;
  WipeOnExit wipe_key{key};
  std::string sealed;
  if (folder_.empty() || !CreateDirectories(folder_) || !ReadKeyLocked(true, &key) || !Seal(key, plain, &sealed)) {
    WLOG(1, "Cw5Jt8Rk3Np", << "property store cannot be written in " << folder_.value());
    return false;
  }
  // A file the next load would refuse as too large would cost every value in it: refuse the change.
  if (sealed.size() > kMaxDataFile) {
    WLOG(1, "Cw1Bz6Hq8Xs", << "property store change refused: the store would grow to " << sealed.size()
                           << " bytes, above its bound of " << kMaxDataFile);
    return false;
  }
  if (!WriteFileAtomically(DataFilePath(), sealed, 0600)) {
    WLOG(1, "Dx2Pm7Vs4Kq", << "property store file cannot be replaced: " << DataFilePath().value());
    return false;
  }
  return true;
}

bool CVorlAppPropStore::GetValue(const CStringT<wchar_t>& section, const CStringT<wchar_t>& key,
                                 CStringT<wchar_t>& value) {
  std::lock_guard<std::mutex> lock(mu_);
  auto s = values_.find(Utf8(section));
  if (s == values_.end()) return false;
  auto k = s->second.find(Utf8(key));
  if (k == s->second.end()) return false;
  value = Utf8ToWide(k->second);
  return true;
}

bool CVorlAppPropStore::SetValue(const CStringT<wchar_t>& section, const CStringT<wchar_t>& key,
                                 const CStringT<wchar_t>& value, const CStringT<wchar_t>& extra) {
  (void)extra;
  std::lock_guard<std::mutex> lock(mu_);
  // Each call copies, encrypts and rewrites the whole store, so its cost grows with everything
  // stored, not with the one value.
  Values next = values_;
  next[Utf8(section)][Utf8(key)] = Utf8(value);
  if (!SaveLocked(next)) return false;
  values_ = std::move(next);
  return true;
}

bool CVorlAppPropStore::RemoveValue(const CStringT<wchar_t>& section, const CStringT<wchar_t>& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto s = values_.find(Utf8(section));
  // Removing something absent succeeds without touching the file.
  if (s == values_.end() || s->second.find(Utf8(key)) == s->second.end()) return true;
  Values next = values_;
  next[Utf8(section)].erase(Utf8(key));
  // A section goes with its last key: if Account held only account_id, removing that leaves no
  // Account entry.
  if (next[Utf8(section)].empty()) next.erase(Utf8(section));
  if (!SaveLocked(next)) return false;
  values_ = std::move(next);
  return true;
}

// Must not be called with mu_ held: each GetValue locks it, and a std::mutex cannot be taken twice
// by one thread. Needs a non-empty account_id; a missing display_name just leaves the name empty.
bool CVorlAppPropStore::GetAccountRecord(VorlAccountRecord_s& record) {
  CStringT<wchar_t> id;
  if (!GetValue(L"Account", L"account_id", id) || id.IsEmpty()) return false;
  CStringT<wchar_t> name;
  GetValue(L"Account", L"display_name", name);
  record.kind = 102;
  record.account_id = id;
  record.display_name = name;
  return true;
}

IVorlAppPropData* GetVorlAppPropDataApi(int type) {
  if (type != 0 && type != 1) return nullptr;
  // Both types share one store, built on the first valid call and kept for the process. The folder
  // is looked up just then, so a later change to paths.data does not move it.
  static CVorlAppPropStore* store = new CVorlAppPropStore(FilePath(platform::settings::DataFolder("data")));
  return store;
}

}  // namespace Vek
