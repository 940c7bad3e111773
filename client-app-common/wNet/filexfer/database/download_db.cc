/*
 * Stores download resume entries as rows of one table, over a connection given at construction.
 * Initialize opens nothing itself: it notes whether there is a connection, and until it has run
 * with one, writes, removals and flushes do nothing and a load answers false. Entries become rows
 * keyed by the download's guid on the way in; on the way out each row is turned back into an entry
 * or rejected.
 */
#include "wNet/filexfer/database/download_db.h"

#include <optional>
#include <utility>

#include "ambit/log.h"
#include "vorltask/qxt_manager.h"
#include "vorltask/runner_names.h"
#include "wNet/filexfer/database/download_db_rows.h"
#include "wNet/filexfer/xfer_tasks.h"

namespace wXfer {

namespace {

// Row keys in log lines are cut to this many bytes (a planted key may be anything).
constexpr size_t kLoggedKeyBytes = 80;

}  // namespace

DownloadDBImpl::DownloadDBImpl(std::shared_ptr<XferDBConnection> connection, std::string runner_name)
    : runner_name_(std::move(runner_name)), connection_(std::move(connection)), table_name_(kDownloadTableName) {}

DownloadDBImpl::~DownloadDBImpl() = default;

void DownloadDBImpl::Initialize(InitCompletion completion) {
  opened_ = connection_ != nullptr;
  if (completion) completion(opened_);
}

void DownloadDBImpl::AddOrReplace(const DownloadDBEntry& entry) {
  if (!opened_) return;
  AddOrReplaceList({entry}, [](bool) {});
}

void DownloadDBImpl::AddOrReplaceList(const std::vector<DownloadDBEntry>& entries, InitCompletion completion) {
  if (!opened_) {
    if (completion) completion(false);
    return;
  }
  XferDBConnection::Table rows;
  for (const DownloadDBEntry& entry : entries) {
    // An entry without info has no guid to key it and is skipped. Of two entries with the same row
    // key, the later one wins.
    if (entry.info.has_value()) rows[DownloadRowKey(entry.info->guid)] = DownloadRowFromEntry(entry);
  }
  const bool put = connection_->PutRows(table_name_, rows);
  if (completion) completion(put);
}

void DownloadDBImpl::LoadEntries(LoadCompletion completion) {
  if (!opened_) {
    // The failed load still hands over an empty list, not a null pointer.
    if (completion) completion(false, std::make_unique<std::vector<DownloadDBEntry>>());
    return;
  }
  // std::function needs copyable callables, which a captured unique_ptr would prevent. The shared
  // holder also lets the row callback and the completion work on the same list.
  auto list = std::make_shared<std::unique_ptr<std::vector<DownloadDBEntry>>>(
      std::make_unique<std::vector<DownloadDBEntry>>());
  LoadTableRows(
      connection_, table_name_, runner_name_,
      [list](const std::string& key, const Json::Value& row) {
        std::string problem;
        std::optional<DownloadDBEntry> entry = DownloadEntryFromRow(key, row, &problem);
        if (entry.has_value()) {
          (*list)->push_back(std::move(*entry));
          return true;
        }
        WLOG(ambit::kLogWarning, "Xd8bT2nQk4E", << "[DownloadDB] resume entry dropped, the download starts over: "
                                                 << problem << ", key=" << key.substr(0, kLoggedKeyBytes));
        return false;
      },
      [completion, list] {
        // Moves the list out of the holder, so this must come after the last row.
        if (completion) completion(true, std::move(*list));
      });
}

void DownloadDBImpl::RemoveByGuid(const Vek::CStringT<wchar_t>& guid) {
  if (opened_) connection_->DeleteRows(table_name_, {DownloadRowKey(guid)});
}

void DownloadDBImpl::Flush() {
  if (opened_) (void)connection_->Flush();
}

}  // namespace wXfer
