/*
 * Holds named tables of JSON rows in memory and mirrors them to one file. Changes are made under
 * one lock and raise a version number; a write task on the database runner then takes a snapshot
 * of the tables and replaces the file, or does nothing if that version is already there. Opening
 * reads the file once and falls back to empty tables when it cannot be used. LoadTableRows feeds a
 * table to a store row by row, and XferDB opens the connection in the background.
 */
#include "wNet/filexfer/database/xfer_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "ambit/log.h"
#include "veklib/file_util.h"
#include "vorltask/qxt_manager.h"
#include "vorltask/runner_names.h"
#include "wNet/filexfer/xfer_tasks.h"

namespace wXfer {

namespace {

// What reading the database file found.
enum class FileState {
  kRead,       // its text is in `text`
  kMissing,    // there is none yet
  kNotOurs,    // a link, not a regular file, or another user's
  kTooLarge,
  kUnreadable,
};

FileState ReadDatabaseFile(const Vek::FilePath& path, std::string& text) {
  // Never through a link, and never blocking on a FIFO put in its place.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return FileState::kMissing;
    return errno == ELOOP ? FileState::kNotOurs : FileState::kUnreadable;
  }
  struct stat st;
  FileState state = FileState::kRead;
  // Asking the open descriptor, not the path, means the checks apply to the very file that is read
  // below.
  if (::fstat(fd, &st) != 0) {
    state = FileState::kUnreadable;
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    state = FileState::kNotOurs;
  } else if (static_cast<uint64_t>(st.st_size) > xfer_db_file::kMaxFileBytes) {
    state = FileState::kTooLarge;
  } else {
    text.clear();
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        state = FileState::kUnreadable;
        break;
      }
      if (n == 0) break;
      text.append(buffer, static_cast<size_t>(n));
      if (text.size() > xfer_db_file::kMaxFileBytes) {
        state = FileState::kTooLarge;  // it grew while being read
        break;
      }
    }
  }
  ::close(fd);
  return state;
}

const char* Describe(FileState state) {
  switch (state) {
    case FileState::kRead:
      return "read";
    case FileState::kMissing:
      return "not there yet";
    case FileState::kNotOurs:
      return "not a regular file of this user";
    case FileState::kTooLarge:
      return "too large";
    case FileState::kUnreadable:
      return "unreadable";
  }
  return "unknown";
}

}  // namespace

std::shared_ptr<XferDBConnection> XferDBConnection::Open(const Vek::FilePath& path) {
  if (path.empty() || !Vek::DirectoryExists(path.DirName())) {
    WLOG(ambit::kLogWarning, "Xd8bT2nQk4A", << "[XferDB] the transfer database's folder is not there; nothing is kept");
    return nullptr;
  }
  std::shared_ptr<XferDBConnection> connection(new XferDBConnection(path));
  (void)Vek::RemoveAbandonedTempFiles(path);
  std::string text;
  const FileState state = ReadDatabaseFile(path, text);
  if (state != FileState::kRead) {
    WLOG(ambit::kLogWarning, "Xd8bT2nQk4B", << "[XferDB] the transfer database is " << Describe(state)
                                             << "; it starts empty, nothing is restored");
    return connection;
  }
  // No lock is needed, since nobody else holds the connection yet. Both versions stay 0, so a
  // Flush without changes leaves the file alone.
  const xfer_db_file::ReadResult result = xfer_db_file::Parse(text, connection->tables_);
  if (result != xfer_db_file::ReadResult::kOk) {
    WLOG(ambit::kLogWarning, "Xd8bT2nQk4C", << "[XferDB] the transfer database is " << xfer_db_file::Describe(result)
                                             << "; it starts empty, nothing is restored");
  }
  return connection;
}

XferDBConnection::Table XferDBConnection::ReadTable(std::string_view name) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = tables_.find(std::string(name));
  return found != tables_.end() ? found->second : Table();
}

bool XferDBConnection::PutRows(std::string_view name, const Table& rows) {
  if (!xfer_db_file::ValidKey(name)) return false;
  // Checking the whole batch before taking the lock is what lets a bad key or row leave the tables
  // as they were.
  for (const auto& [key, row] : rows) {
    if (!xfer_db_file::ValidKey(key) || !xfer_db_file::ValidRow(row)) return false;
  }
  if (rows.empty()) return true;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const std::string table_name(name);
    auto table = tables_.find(table_name);
    if (table == tables_.end()) {
      if (tables_.size() >= xfer_db_file::kMaxTables) return false;
      table = tables_.emplace(table_name, Table()).first;
    }
    size_t added = 0;
    // Only keys not yet present count toward the limit: 3 rows put into a table of 5, one of them
    // a replacement, make 5 + 2 = 7.
    for (const auto& [key, row] : rows) added += table->second.count(key) == 0 ? 1 : 0;
    if (table->second.size() + added > xfer_db_file::kMaxRowsPerTable) {
      // Drops the table created a few lines up, so that a refused put leaves no empty table
      // behind.
      if (table->second.empty()) tables_.erase(table);
      return false;
    }
    for (const auto& [key, row] : rows) table->second[key] = row;
    ++version_;
  }
  // Called after the lock is released, because when no task can be posted the write happens right
  // here and takes the same non-recursive mutex.
  ScheduleWrite();
  return true;
}

void XferDBConnection::DeleteRows(std::string_view name, const std::vector<std::string>& keys) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto table = tables_.find(std::string(name));
    if (table == tables_.end()) return;
    // The erase stands left of the || so that it runs for every key; the other way round, it would
    // stop after the first hit.
    for (const std::string& key : keys) changed = table->second.erase(key) != 0 || changed;
    if (table->second.empty()) tables_.erase(table);
    if (changed) ++version_;
  }
  if (changed) ScheduleWrite();
}

bool XferDBConnection::Flush() { return WriteNow(); }

void XferDBConnection::ScheduleWrite() {
  // The task owns a reference, which keeps the connection alive until the write has run.
  std::shared_ptr<XferDBConnection> self = shared_from_this();
  if (PostXferTask(vorltask::kFileXferDbAsyncRunner, WXFER_TASK_LOCATION("write xfer db"), {},
                   [self] { (void)self->WriteNow(); }) == nullptr) {
    (void)WriteNow();
  }
}

bool XferDBConnection::WriteNow() {
  // Snapshots are taken under the write lock, so a later write always carries newer tables.
  std::lock_guard<std::mutex> writing(write_lock_);
  std::string text;
  uint64_t version = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Several changes can share one write: if three puts raise the version to 3 before the first
    // task runs, that task writes it and the other two return here.
    if (written_version_ == version_) return true;
    version = version_;
    text = xfer_db_file::Text(tables_);
  }
  // A text the reader would refuse is never written: the file keeps its last good state.
  const bool ok = text.size() <= xfer_db_file::kMaxFileBytes && Vek::WriteFileAtomically(path_, text, 0600);
  const int error = errno;
  // Only the first failure in a row is logged; a later success clears the flag.
  if (!ok && !write_failing_) {
    WLOG(ambit::kLogWarning, "Xd8bT2nQk4D", << "[XferDB] the transfer database cannot be written (errno " << error
                                             << "); the last written state stays");
  }
  write_failing_ = !ok;
  if (ok) {
    std::lock_guard<std::mutex> hold(lock_);
    // Records the version that was snapshotted, not the current one. If version 5 was written
    // while a change made it 6, the two still differ and the next write goes ahead.
    written_version_ = version;
  }
  return ok;
}

void LoadTableRows(std::shared_ptr<XferDBConnection> connection, std::string table, const std::string& runner,
                   std::function<bool(const std::string& key, const Json::Value& row)> keep,
                   std::function<void()> done) {
  const std::function<void()> load = [connection, table, keep, done] {
    std::vector<std::string> dropped;
    // The loop runs over a copy, so `keep` is called without the table lock held.
    for (const auto& [key, row] : connection->ReadTable(table)) {
      if (!keep(key, row)) dropped.push_back(key);
    }
    connection->DeleteRows(table, dropped);
    if (vorltask::GetRunnerNameOfCurrentThread() == vorltask::kMainThreadRunner ||
        PostXferTask(vorltask::kMainThreadRunner, WXFER_TASK_LOCATION("table rows loaded"), {}, done) == nullptr) {
      done();
    }
  };
  if (PostXferTask(runner.c_str(), WXFER_TASK_LOCATION("load table rows"), {}, load) == nullptr) load();
}

XferDB::~XferDB() = default;

void XferDB::Initialize(std::function<void(bool)> completion) {
  if (!HasXferTaskManager()) {
    if (completion) completion(false);
    return;
  }
  SetUpXferRunner(vorltask::kFileXferDbAsyncRunner);
  // The task captures these instead of `this`, so it does not depend on the handle.
  std::shared_ptr<OpenState> state = state_;
  const Vek::FilePath path = path_;
  std::shared_ptr<vorltask::ITask> task =
      MakeXferTask(WXFER_TASK_LOCATION("async create or open xfer db"), {}, [state, path] {
        state->connection = XferDBConnection::Open(path);
        state->open_result = state->connection != nullptr;
      });
  if (task == nullptr) {
    if (completion) completion(false);
    return;
  }
  // The completion is attached before posting so that a quick task cannot finish without it; if
  // attaching fails, the task is not posted.
  const bool attached = task->AttachCompletion([state, completion] {
    state->opened = state->open_result;
    if (completion) completion(state->open_result);
  });
  if (!attached || !PostXferTask(vorltask::kFileXferDbAsyncRunner, task)) {
    task->Stop();
    if (completion) completion(false);
  }
}

}  // namespace wXfer
