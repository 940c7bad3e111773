// The store behind the download resume cache: `wXfer::DownloadDB` (the interface, whose own
// behaviour is the store without a database) and `wXfer::DownloadDBImpl`, which keeps the entries
// as the rows of the table "InProgressInfos" in the transfer database (xfer_db.h,
// download_db_rows.h).
//
// DownloadDBImpl: Initialize answers true at once when the database is open (false without one,
// and the cache then works in memory only). LoadEntries reads and checks the rows on
// "wFileXfer_db_async_runner" and answers on "main.thread.runner": a row that is not well-formed or
// does not describe a download this process could have made is dropped from the table, with one
// warning line, and is not restored (the download starts over when it is requested again).
// AddOrReplaceList and RemoveByGuid change the table at once (written on the database runner
// moments later); Flush writes it now.
//
// Threads: the store is used on "main.thread.runner"; answers reach the caller there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "veklib/cstring.h"
#include "wNet/filexfer/database/download_db_entry.h"
#include "wNet/filexfer/database/xfer_db.h"

namespace wXfer {

class DownloadDB {
 public:
  using InitCompletion = std::function<void(bool)>;
  using LoadCompletion = std::function<void(bool, std::unique_ptr<std::vector<DownloadDBEntry>>)>;

  // 1.
  virtual ~DownloadDB() = default;
  // 2. Without a database: completion(false) at once.
  virtual void Initialize(InitCompletion completion) {
    if (completion) completion(false);
  }
  // 3.
  virtual void AddOrReplace(const DownloadDBEntry& entry) { (void)entry; }
  // 4. The completion is dropped.
  virtual void AddOrReplaceList(const std::vector<DownloadDBEntry>& entries, InitCompletion completion) {
    (void)entries;
    (void)completion;
  }
  // 5. Never called; releases its arguments.
  virtual void Reserved(std::shared_ptr<void> first, std::shared_ptr<void> second) {
    (void)first;
    (void)second;
  }
  // 6. The completion is dropped.
  virtual void LoadEntries(LoadCompletion completion) { (void)completion; }
  // 7.
  virtual void RemoveByGuid(const Vek::CStringT<wchar_t>& guid) { (void)guid; }
  // 8. Puts every change handed over so far on disk before it returns (at shutdown).
  virtual void Flush() {}
};

class DownloadDBImpl final : public DownloadDB {
 public:
  // `connection` is the open transfer database, or null when it could not be opened.
  DownloadDBImpl(std::shared_ptr<XferDBConnection> connection, std::string runner_name);
  ~DownloadDBImpl() override;

  void Initialize(InitCompletion completion) override;
  void AddOrReplace(const DownloadDBEntry& entry) override;
  void AddOrReplaceList(const std::vector<DownloadDBEntry>& entries, InitCompletion completion) override;
  void LoadEntries(LoadCompletion completion) override;
  void RemoveByGuid(const Vek::CStringT<wchar_t>& guid) override;
  void Flush() override;

 private:
  bool opened_ = false;
  std::string runner_name_;
  std::shared_ptr<XferDBConnection> connection_;
  std::string table_name_;
};

}  // namespace wXfer
