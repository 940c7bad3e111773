// The host's application property store: text values by (section, key), kept across runs.
//
//   Vek::IVorlAppPropData* store = Vek::GetVorlAppPropDataApi(0);
//   Vek::CStringT<wchar_t> key;
//   if (store && store->GetValue(L"VorlChat", L"com.vorl.commuter.enc.key", key)) ...
//
// The store holds secrets (proxy credentials, resume-file keys), so its file is enciphered
// (AES-256-GCM) with a random key of its own kept in a separate file; both files have mode 0600 and
// live in platform::settings::DataFolder("data"). Every change rewrites the data file atomically
// (a reader never sees half a file). A data file that cannot be read back (a missing key, a changed
// or truncated file) is moved aside to "<name>.corrupt" and the store starts empty, with an error
// in the log; nothing is silently overwritten. Key and data files that are not this user's own
// regular 0600 files are never loaded (another local user may have planted them), and a change
// whose file would exceed the load bound is refused, so the store never saves what it cannot read.
//
// Thread-safe: every operation holds the store's lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "veklib/cstring.h"
#include "veklib/file_path.h"

namespace Vek {

// The account record of data type 1: the signed-in account as the host recorded it in the section
// "Account" (keys "account_id" and "display_name").
struct VorlAccountRecord_s {
  int32_t kind = 102;
  CStringT<wchar_t> account_id;
  CStringT<wchar_t> display_name;
};

class IVorlAppPropData {
 public:
  virtual ~IVorlAppPropData() = default;
  // The value of (section, key); false (value untouched) when there is none.
  virtual bool GetValue(const CStringT<wchar_t>& section, const CStringT<wchar_t>& key, CStringT<wchar_t>& value) = 0;
  // Stores and persists the value. `extra` is accepted for the host's interface and not stored.
  // False when the store cannot be written (the value is then not kept either).
  virtual bool SetValue(const CStringT<wchar_t>& section, const CStringT<wchar_t>& key,
                        const CStringT<wchar_t>& value, const CStringT<wchar_t>& extra = CStringT<wchar_t>()) = 0;
  // Removes the value; true when it is gone afterwards.
  virtual bool RemoveValue(const CStringT<wchar_t>& section, const CStringT<wchar_t>& key) = 0;
  // Fills the account record; false when no account id is stored.
  virtual bool GetAccountRecord(VorlAccountRecord_s& record) = 0;
};

// Data type 0 (section/key values) and 1 (the account record) are both answered by the process-wide
// store; any other type gives null.
IVorlAppPropData* GetVorlAppPropDataApi(int type);

// A store on the files of one folder. The process-wide store uses DataFolder("data"); tests make
// their own on a folder of theirs.
class CVorlAppPropStore : public IVorlAppPropData {
 public:
  static constexpr const char* kDataFileName = "app_properties.dat";
  static constexpr const char* kKeyFileName = "app_properties.key";

  // Loads the store from `folder` (created with mode 0700 when missing).
  explicit CVorlAppPropStore(const FilePath& folder);
  ~CVorlAppPropStore() override;

  bool GetValue(const CStringT<wchar_t>& section, const CStringT<wchar_t>& key, CStringT<wchar_t>& value) override;
  bool SetValue(const CStringT<wchar_t>& section, const CStringT<wchar_t>& key, const CStringT<wchar_t>& value,
                const CStringT<wchar_t>& extra = CStringT<wchar_t>()) override;
  bool RemoveValue(const CStringT<wchar_t>& section, const CStringT<wchar_t>& key) override;
  bool GetAccountRecord(VorlAccountRecord_s& record) override;

  // Forgets the values in memory and reads the files again.
  void Reload();

  FilePath DataFilePath() const { return folder_.Append(kDataFileName); }
  FilePath KeyFilePath() const { return folder_.Append(kKeyFileName); }

 private:
  using Values = std::map<std::string, std::map<std::string, std::string>>;

  void LoadLocked();
  bool SaveLocked(const Values& values);
  // The 32-byte file key; created when `create` is set and there is none. False when unavailable.
  bool ReadKeyLocked(bool create, std::string* key);

  const FilePath folder_;
  std::mutex mu_;
  Values values_;
};

}  // namespace Vek
