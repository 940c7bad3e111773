#include "wNet/filexfer/database/download_db.h"

#include <utility>

#include "vorltask/runner_names.h"
#include "wNet/filexfer/xfer_tasks.h"

namespace wXfer {

DownloadDBImpl::DownloadDBImpl(std::shared_ptr<void> connection, std::string runner_name)
    : runner_name_(std::move(runner_name)) {
  connection.reset();  // released, not kept: no table is opened on it
}

DownloadDBImpl::~DownloadDBImpl() = default;

void DownloadDBImpl::AddOrReplace(const DownloadDBEntry& entry) {
  if (!opened_) return;
  AddOrReplaceList({entry}, [](bool) {});
}

XferDB::~XferDB() = default;

void XferDB::Initialize(std::function<void(bool)> completion) {
  if (!HasXferTaskManager()) {
    if (completion) completion(false);
    return;
  }
  SetUpXferRunner(vorltask::kFileXferDbAsyncRunner);
  std::shared_ptr<OpenState> state = state_;
  std::shared_ptr<vorltask::ITask> task =
      MakeXferTask(WXFER_TASK_LOCATION("async create or open xfer db"), {}, [state] {
        state->open_result = false;  // no database is opened in this build
      });
  if (task == nullptr) {
    if (completion) completion(false);
    return;
  }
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
