// The transfer database: one file ("in_progress_infos.db" in the private special folder, see
// InProgressFileTransferManager::DatabasePath) of named tables that the resume stores keep their
// records in. `wXfer::XferDB` is the handle the in-progress manager makes and opens on
// "wFileXfer_db_async_runner"; `wXfer::XferDBConnection` is the open database the stores share.
//
// Storage: the whole file is one JSON text (xfer_db_format.h), mode 0600, replaced atomically on
// every write (a temporary file beside it, fsync, rename, fsync of the folder), so a reader or a
// killed process only ever finds the old or the new content. Temporary files a killed writer left
// are removed when the database opens. A file that is missing, empty, cut short, garbage, of
// another format or version, too large, a link, not a regular file or someone else's counts as
// an empty database: a warning is logged and the next write replaces it.
//
// Keeping a second kind of record (for example the upload side's table "UploadInfos"): hold the
// connection the in-progress manager's XferDB opened, pick a table name of your own, and
//   - ReadTable(name) gives a copy of the rows (row key -> JSON object);
//   - PutRows(name, rows) adds or replaces rows; DeleteRows(name, keys) removes them;
//   - Flush() writes everything now, on the calling thread (at shutdown).
// PutRows and DeleteRows change the tables in memory at once, in call order, and schedule the
// write on the database runner; the file never holds a table's older rows after a newer write.
// Rows come back from a file anyone may have changed: check every field before using it (as
// download_db_rows.h does). Other tables in the file are kept as they are.
//
// Threads: every member of XferDBConnection may be called from any thread (one lock guards the
// tables; writes are serialised). XferDB is made, opened and destroyed on "main.thread.runner";
// its open task runs on "wFileXfer_db_async_runner", where its completion is called.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "veklib/file_path.h"
#include "wNet/filexfer/database/xfer_db_format.h"

namespace wXfer {

class XferDBConnection : public std::enable_shared_from_this<XferDBConnection> {
 public:
  using Table = xfer_db_file::Table;

  // Opens the database at `path`, reading what is there (on the calling thread: the database
  // runner). Null when the folder of `path` is not there, so nothing could ever be written.
  static std::shared_ptr<XferDBConnection> Open(const Vek::FilePath& path);

  XferDBConnection(const XferDBConnection&) = delete;
  XferDBConnection& operator=(const XferDBConnection&) = delete;

  // A copy of table `name` (empty when the database has none).
  Table ReadTable(std::string_view name) const;
  // Adds or replaces `rows` in table `name`; the write follows on the database runner. Refused
  // as a whole (false, nothing changes) when a name or key is empty, longer than
  // xfer_db_file::kMaxKeyBytes or holds a NUL, a row is not a JSON object nested at most
  // xfer_db_file::kMaxRowDepth deep, or the file would get more tables or rows than it may hold.
  // (A file text above xfer_db_file::kMaxFileBytes is not written; the file keeps its last state.)
  [[nodiscard]] bool PutRows(std::string_view name, const Table& rows);
  // Removes the rows of `keys` from table `name` (unknown keys are ignored); the write follows.
  void DeleteRows(std::string_view name, const std::vector<std::string>& keys);
  // Writes the tables now, on the calling thread. True when the file holds every change made
  // before the call.
  bool Flush();

  const Vek::FilePath& path() const { return path_; }

 private:
  explicit XferDBConnection(Vek::FilePath path) : path_(std::move(path)) {}
  // Posts a write to the database runner (it writes the newest tables, or nothing when a write
  // since took them); without a runner the write is done at once.
  void ScheduleWrite();
  bool WriteNow();

  const Vek::FilePath path_;
  mutable std::mutex lock_;   // guards the three below
  xfer_db_file::Tables tables_;
  uint64_t version_ = 0;          // raised by every change
  uint64_t written_version_ = 0;  // the version the file holds
  std::mutex write_lock_;     // one write at a time, in version order
  bool write_failing_ = false;  // under write_lock_: a failure was logged, the next success is
};

// How a store loads its table (the download and upload stores alike): reads table `table` of
// `connection` on the runner `runner` (on the calling thread when no task can be posted), hands
// each row with its key to `keep`, which takes what it can use and answers false for a row it
// refuses (and says why in a log line of its own), deletes the refused rows, then runs `done` on
// "main.thread.runner" (at once when the load already runs there). `keep` and `done` run one after
// the other, never at once.
void LoadTableRows(std::shared_ptr<XferDBConnection> connection, std::string table, const std::string& runner,
                   std::function<bool(const std::string& key, const Json::Value& row)> keep,
                   std::function<void()> done);

class XferDB {
 public:
  explicit XferDB(Vek::FilePath path) : path_(std::move(path)) {}
  ~XferDB();
  XferDB(const XferDB&) = delete;
  XferDB& operator=(const XferDB&) = delete;

  // Opens the database on "wFileXfer_db_async_runner" and answers through `completion` (true when
  // it is open, normally on that runner); at once with false when no task can be posted.
  void Initialize(std::function<void(bool)> completion);

  // The open database, null until Initialize answered true. Read it after the answer.
  std::shared_ptr<XferDBConnection> connection() const { return state_->connection; }
  const Vek::FilePath& path() const { return path_; }

 private:
  // Shared with the open task and its completion, which may outlive the handle.
  struct OpenState {
    bool opened = false;
    bool open_result = false;
    std::shared_ptr<XferDBConnection> connection;
  };
  std::shared_ptr<OpenState> state_ = std::make_shared<OpenState>();
  Vek::FilePath path_;
};

}  // namespace wXfer
