/*
 * Keeps upload resume entries as rows of one table in the shared transfer database, converting
 * them in both directions. Stores, loads and erases have no effect until Initialize has found a
 * connection; after that, stores and erases change the connection's tables in memory at once, and
 * loading runs through LoadTableRows on the named runner.
 */
#include "wNet/filexfer/database/upload_db.h"

#include <utility>

#include "ambit/log.h"
#include "wNet/filexfer/upload/upload_db_rows.h"

namespace wXfer {

namespace {

// Row keys (item ids) in log lines are cut to this many bytes (a planted key may be anything).
constexpr size_t kLoggedKeyBytes = 80;

}  // namespace

UploadDBImpl::UploadDBImpl(std::shared_ptr<XferDBConnection> connection, std::string runner_name)
    : runner_name_(std::move(runner_name)), connection_(std::move(connection)), table_name_(kUploadTableName) {}

UploadDBImpl::~UploadDBImpl() = default;

void UploadDBImpl::Initialize(Completion completion) {
  // No file is touched here: the connection arrives open or null.
  opened_ = connection_ != nullptr;
  if (completion) completion(opened_);
}

void UploadDBImpl::StoreEntries(const std::vector<UploadDBEntry>& entries, Completion completion) {
  if (!opened_) {
    if (completion) completion(false);
    return;
  }
  XferDBConnection::Table rows;
  bool kept = true;
  for (const UploadDBEntry& entry : entries) {
    const std::string key = UploadRowKey(entry.id);
    // PutRows refuses a whole batch over one bad key, so such entries are left out beforehand.
    if (!xfer_db_file::ValidKey(key)) {
      // An item id the file cannot key (empty or too long): that upload is not resumable.
      WLOG(ambit::kLogWarning, "Up8dbStr0Ky", << "[UploadDB] an upload entry is not kept: its item id cannot key a row");
      kept = false;
      continue;
    }
    rows[key] = UploadEntryToRow(entry);
  }
  const bool put = connection_->PutRows(table_name_, rows);
  if (!put) WLOG(ambit::kLogWarning, "Up8dbStr1Pt", << "[UploadDB] upload entries are not kept: the database is full");
  // With three entries of which one cannot key a row, two are stored and the answer is still
  // false.
  if (completion) completion(put && kept);
}

void UploadDBImpl::LoadEntries(LoadCompletion completion) {
  if (!opened_) {
    if (completion) completion(false, std::make_unique<std::vector<UploadDBEntry>>());
    return;
  }
  // std::function needs copyable captures, so the unique_ptr sits in a shared_ptr that both
  // callbacks hold: the first fills the list, the second moves it out once the rows are done.
  auto list = std::make_shared<std::unique_ptr<std::vector<UploadDBEntry>>>(
      std::make_unique<std::vector<UploadDBEntry>>());
  LoadTableRows(
      connection_, table_name_, runner_name_,
      [list](const std::string& key, const Json::Value& row) {
        UploadDBEntry entry;
        std::string why;
        if (UploadRowToEntry(key, row, entry, &why)) {
          (*list)->push_back(std::move(entry));
          return true;
        }
        WLOG(ambit::kLogWarning, "Up8dbLd0Drp", << "[UploadDB] upload resume entry dropped, the upload starts over: "
                                                 << why << ", key=" << key.substr(0, kLoggedKeyBytes));
        return false;
      },
      [completion, list] {
        if (completion) completion(true, std::move(*list));
      });
}

void UploadDBImpl::EraseEntry(const Vek::CStringT<wchar_t>& id) {
  if (!opened_) return;
  connection_->DeleteRows(table_name_, {UploadRowKey(id)});
}

void UploadDBImpl::Flush() {
  if (opened_) (void)connection_->Flush();
}

}  // namespace wXfer
