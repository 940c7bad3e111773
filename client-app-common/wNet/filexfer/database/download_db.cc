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

// Runs `answer` on the main runner: at once when the caller is there, else as a task (and at once
// when no task can be posted, which only happens without a task manager).
void AnswerOnMain(const std::function<void()>& answer) {
  if (vorltask::GetRunnerNameOfCurrentThread() == vorltask::kMainThreadRunner) {
    answer();
    return;
  }
  if (PostXferTask(vorltask::kMainThreadRunner, WXFER_TASK_LOCATION("download entries loaded"), {}, answer) == nullptr) {
    answer();
  }
}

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
    if (entry.info.has_value()) rows[DownloadRowKey(entry.info->guid)] = DownloadRowFromEntry(entry);
  }
  const bool put = connection_->PutRows(table_name_, rows);
  if (completion) completion(put);
}

void DownloadDBImpl::LoadEntries(LoadCompletion completion) {
  if (!opened_) {
    if (completion) completion(false, std::make_unique<std::vector<DownloadDBEntry>>());
    return;
  }
  std::shared_ptr<XferDBConnection> connection = connection_;
  const std::string table = table_name_;
  const std::function<void()> load = [connection, table, completion] {
    auto list = std::make_shared<std::unique_ptr<std::vector<DownloadDBEntry>>>(
        std::make_unique<std::vector<DownloadDBEntry>>());
    std::vector<std::string> dropped;
    for (const auto& [key, row] : connection->ReadTable(table)) {
      std::string problem;
      std::optional<DownloadDBEntry> entry = DownloadEntryFromRow(key, row, &problem);
      if (entry.has_value()) {
        (*list)->push_back(std::move(*entry));
        continue;
      }
      WLOG(ambit::kLogWarning, "Xd8bT2nQk4E", << "[DownloadDB] resume entry dropped, the download starts over: "
                                               << problem << ", key=" << key.substr(0, kLoggedKeyBytes));
      dropped.push_back(key);
    }
    connection->DeleteRows(table, dropped);
    AnswerOnMain([completion, list] {
      if (completion) completion(true, std::move(*list));
    });
  };
  if (PostXferTask(runner_name_.c_str(), WXFER_TASK_LOCATION("load download entries"), {}, load) == nullptr) load();
}

void DownloadDBImpl::RemoveByGuid(const Vek::CStringT<wchar_t>& guid) {
  if (opened_) connection_->DeleteRows(table_name_, {DownloadRowKey(guid)});
}

void DownloadDBImpl::Flush() {
  if (opened_) (void)connection_->Flush();
}

}  // namespace wXfer
