// The store behind the download resume cache: `wXfer::DownloadDB` (the interface, whose own
// behaviour is the store without a database), `wXfer::DownloadDBImpl` (the store of the table
// "InProgressInfos") and `wXfer::XferDB` (the handle of the transfer database file).
//
// In this build no database is opened: XferDB::Initialize always answers false (on the database
// runner, after its task ran), the store's Initialize answers false at once and its other
// operations do nothing. The resume cache therefore works in memory only and restores nothing; a
// real store can be put behind the same interface.
//
// Threads: the store is used on "main.thread.runner"; the handle's task runs on
// "wFileXfer_db_async_runner" and its completion there too.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "veklib/cstring.h"
#include "veklib/file_path.h"
#include "wNet/filexfer/database/download_db_entry.h"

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
};

class DownloadDBImpl final : public DownloadDB {
 public:
  static constexpr char kTableName[] = "InProgressInfos";

  // `connection` is the database handle's connection; it is not kept.
  DownloadDBImpl(std::shared_ptr<void> connection, std::string runner_name);
  ~DownloadDBImpl() override;

  void AddOrReplace(const DownloadDBEntry& entry) override;

 private:
  bool opened_ = false;  // nothing opens the table in this build
  std::string runner_name_;
  std::shared_ptr<void> connection_;
  std::string table_name_ = kTableName;
};

class XferDB {
 public:
  explicit XferDB(Vek::FilePath path) : path_(std::move(path)) {}
  ~XferDB();
  XferDB(const XferDB&) = delete;
  XferDB& operator=(const XferDB&) = delete;

  // Opens the database on "wFileXfer_db_async_runner" and answers through `completion` (false in
  // this build: no database is opened), normally on that runner; at once with false when no task
  // can be posted.
  void Initialize(std::function<void(bool)> completion);

  std::shared_ptr<void> connection() const { return connection_; }
  const Vek::FilePath& path() const { return path_; }

 private:
  // Shared with the open task and its completion, which may outlive the handle.
  struct OpenState {
    bool opened = false;
    bool open_result = false;
  };
  std::shared_ptr<OpenState> state_ = std::make_shared<OpenState>();
  std::shared_ptr<void> connection_;
  Vek::FilePath path_;
};

}  // namespace wXfer
