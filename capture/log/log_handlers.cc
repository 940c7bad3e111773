#include "log/log_handlers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "settings/shared_settings.h"
#include "settings/utf8_chars.h"

namespace ralto_uwp_capture {

void Handler::Log(const LogRecord& record) {
  if (filter_ != nullptr && filter_->IsFiltered(&record.level)) return;
  std::string text = formatter_ != nullptr ? formatter_->Format(record) : std::string(record.text != nullptr ? record.text : "");
  Write(text.c_str(), record.level);
}

void PluginHandler::Write(const char* text, int32_t level) {
  if (sink_ != nullptr) sink_->Write(text != nullptr ? text : "", level);
}

FileHandler::FileHandler(const LogFileSettings& settings) : settings_(settings) {
  (void)Open();  // without a file, writes are dropped
}

FileHandler::~FileHandler() { Close(); }

std::optional<std::string> FileHandler::PathForIndex(const LogFileSettings& settings, int32_t index) {
  if (settings.base_name.empty()) return std::nullopt;
  std::string path = settings.folder + "/" + settings.base_name;
  if (settings.file_count != 1 && index != 0) {
    path += '-';
    path += std::to_string(index);
  }
  path += '.';
  path += settings.extension;
  if (CountUtf8Chars(path) > kMaxPathChars - 1) return std::nullopt;  // refused, never cut
  return path;
}

int32_t FileHandler::NextIndex(int32_t index) const { return index < LastIndex() ? index + 1 : 0; }

int64_t FileHandler::LastIndex() const { return static_cast<int64_t>(settings_.file_count) - 1; }

void FileHandler::OpenPath(const std::string& path, bool append) {
  int fd = append ? ::open(path.c_str(), O_RDWR | O_CLOEXEC)
                  : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return;
  file_ = ::fdopen(fd, append ? "r+b" : "wb");
  if (file_ == nullptr) ::close(fd);
}

void FileHandler::Close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

bool FileHandler::Open() {
  if (file_ != nullptr) return false;
  int32_t index = index_;
  if (settings_.rotate) {
    index = SharedSettings::Instance().ReadLogIndex(settings_.base_name);
    if (index < 0 || index > LastIndex()) index = 0;
  }
  if (!settings_.shared) index = NextIndex(index);

  std::optional<std::string> path = PathForIndex(settings_, index);
  if (path) {
    OpenPath(*path, settings_.shared);
    if (settings_.shared) {
      if (file_ == nullptr) OpenPath(*path, false);
      if (file_ != nullptr) std::fseek(file_, 0, SEEK_END);
      if (file_ != nullptr && settings_.rotate && ::ftello(file_) >= settings_.max_file_size) {
        Close();
        index = NextIndex(index);
        path = PathForIndex(settings_, index);
        if (path) OpenPath(*path, false);
        if (file_ != nullptr) std::fseek(file_, 0, SEEK_END);
      }
    }
  }
  if (file_ != nullptr) {
    off_t position = ::ftello(file_);
    if (position < 0 || position > settings_.max_file_size) {
      Close();
      OpenPath(*path, false);
    }
  }
  if (file_ != nullptr) {
    size_ = ::ftello(file_);
    paths_[opened_] = *path;
    ++opened_;
  }
  index_ = index;
  if (settings_.rotate && file_ != nullptr && settings_.file_count > 1)
    (void)SharedSettings::Instance().WriteLogIndex(settings_.base_name, index);
  return file_ != nullptr;
}

void FileHandler::Write(const char* text, int32_t) {
  if (file_ == nullptr || text == nullptr) return;
  const int64_t length = static_cast<int64_t>(std::strlen(text));
  if (settings_.rotate && size_ + length > settings_.max_file_size) {
    if (settings_.file_count == 1) {
      for (int64_t i = size_; i < settings_.max_file_size; ++i) std::fputc(' ', file_);
      std::fseek(file_, 0, SEEK_SET);
      size_ = 0;
    } else if (settings_.file_count > 1) {
      Close();
      if (Open() && opened_ > settings_.file_count) paths_.erase(paths_.begin());
      if (file_ == nullptr) return;
    }
  }
  std::fwrite(text, 1, static_cast<size_t>(length), file_);
  std::fflush(file_);
  size_ += length;
}

MemoryHandler::MemoryHandler(const LogFileSettings& settings)
    : file_(new FileHandler(settings)), threshold_(settings.memory_threshold) {
  thread_ = StartNamedThread(kFlushThreadName, [this] { FlushLoop(); });
}

MemoryHandler::~MemoryHandler() {
  stop_.store(true);
  event_.Set();
  FinishNamedThread(thread_);
  thread_ = nullptr;
  delete file_;
}

void MemoryHandler::Write(const char* text, int32_t level) {
  if (text == nullptr) text = "";
  CriticalSectionLock hold(&lock_);
  if (thread_ == nullptr) {  // nobody would ever write the buffers
    file_->Write(text, level);
    return;
  }
  const size_t length = std::strlen(text);
  buffered_bytes_ += static_cast<int64_t>(length);
  buffers_[current_].emplace_back(text, length);
  if (buffered_bytes_ > threshold_) event_.Set();
}

void MemoryHandler::Flush() { event_.Set(); }

void MemoryHandler::FlushLoop() {
  for (;;) {
    event_.Wait();
    // Read before flushing: lines written while a flush runs are then still taken by the next
    // round, which the destructor's wake guarantees.
    const bool stopping = stop_.load();
    FlushOnce();
    if (stopping) return;
  }
}

void MemoryHandler::FlushOnce() {
  std::vector<std::string>* previous = nullptr;
  {
    CriticalSectionLock hold(&lock_);
    previous = &buffers_[current_];
    current_ ^= 1;
    buffered_bytes_ = 0;
  }
  std::string joined;
  for (const std::string& line : *previous) joined += line;
  previous->clear();
  if (!joined.empty()) file_->Write(joined.c_str(), kLogLevelRaw);
}

}  // namespace ralto_uwp_capture
