// `wXfer::UploadDBImpl`: the store behind the upload resume cache (upload_db_cache.h). It keeps the
// entries as the rows of the table "UploadInfos" in the transfer database (xfer_db.h), beside the
// download side's table, which it never touches; the rows' form and checks are upload_db_rows.h.
//
// Initialize answers true at once when the database is open (false without one: the cache then
// works in memory only). LoadEntries reads and checks the rows on "wFileXfer_db_async_runner" and
// answers on "main.thread.runner": a row that is not a usable entry is dropped from the table with
// one warning line naming the reason (never the row's upload id or server path), and the upload it
// described starts over when it is asked for again. StoreEntries and EraseEntry change the table at
// once; the database writes it on its runner moments later, atomically and with mode 0600 (the
// entries hold upload ids that let anyone append to the server's upload). Flush writes it now.
//
// Threads: made, used and destroyed on "main.thread.runner"; completions are called there (the
// load's through a posted task, the others before the call returns).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "veklib/cstring.h"
#include "wNet/filexfer/database/xfer_db.h"
#include "wNet/filexfer/upload/upload_db_cache.h"

namespace wXfer {

class UploadDBImpl final : public UploadDB {
 public:
  // `connection` is the open transfer database, or null when it could not be opened; the load runs
  // on the runner named `runner_name`.
  UploadDBImpl(std::shared_ptr<XferDBConnection> connection, std::string runner_name);
  ~UploadDBImpl() override;

  void Initialize(Completion completion) override;
  void StoreEntries(const std::vector<UploadDBEntry>& entries, Completion completion) override;
  void LoadEntries(LoadCompletion completion) override;
  void EraseEntry(const Vek::CStringT<wchar_t>& id) override;
  void Flush() override;

 private:
  bool opened_ = false;
  std::string runner_name_;
  std::shared_ptr<XferDBConnection> connection_;
  std::string table_name_;
};

}  // namespace wXfer
