// SseEventParser: server-sent-event splitting with a bounded buffer.
#include "wNet/request/helpers/sse_parser.h"

#include <utility>

namespace QV_webservice {

// Splits a byte stream into events at empty lines and hands on the data of those that look like
// JSON. Feed appends to one buffer, in which consumed_ marks the end of the handled events and
// line_start_ the line still being searched, so a line cut between two calls is finished by the
// next. An oversized event sets failed_, which blocks Feed until Reset. A limit of 0 selects the
// default.
SseEventParser::SseEventParser(size_t max_event_bytes)
    : max_event_bytes_(max_event_bytes == 0 ? kDefaultMaxEventBytes : max_event_bytes) {}

// dropped_ is kept, so that count runs on across responses.
void SseEventParser::Reset() {
  buffer_.clear();
  consumed_ = 0;
  line_start_ = 0;
  failed_ = false;
}

SseEventParser::Status SseEventParser::Feed(std::string_view bytes, const EventHandler& on_event) {
  if (failed_) return Status::kFailed;
  buffer_.append(bytes.data(), bytes.size());

  // Lines before line_start_ were scanned by an earlier Feed; only new bytes are searched.
  for (;;) {
    size_t nl = buffer_.find('\n', line_start_);
    if (nl == std::string::npos) break;
    size_t line_end = nl;
    if (line_end > line_start_ && buffer_[line_end - 1] == '\r') --line_end;
    if (line_end == line_start_) {
      // An empty line ends the event that began at consumed_.
      size_t event_bytes = nl + 1 - consumed_;
      if (event_bytes > max_event_bytes_) {
        failed_ = true;
        buffer_.clear();
        consumed_ = line_start_ = 0;
        return Status::kEventTooLong;
      }
      // The view points into buffer_, which must stay unchanged until the handler returns.
      HandleEvent(std::string_view(buffer_).substr(consumed_, line_start_ - consumed_), on_event);
      consumed_ = nl + 1;
    }
    line_start_ = nl + 1;
  }

  if (buffer_.size() - consumed_ > max_event_bytes_) {
    failed_ = true;
    buffer_.clear();
    consumed_ = line_start_ = 0;
    return Status::kEventTooLong;
  }
  // Drop the handled events from the front.
  if (consumed_ > 0) {
    // Erased once per Feed, not per event, to avoid moving the remaining bytes repeatedly.
    buffer_.erase(0, consumed_);
    line_start_ -= consumed_;
    consumed_ = 0;
  }
  return Status::kOk;
}

void SseEventParser::HandleEvent(std::string_view event, const EventHandler& on_event) {
  std::string data = SseEventData(event);
  if (data.empty() || !SseDataLooksLikeJson(data)) {
    ++dropped_;
    return;
  }
  if (on_event) on_event(std::move(data));
}

std::string SseEventData(std::string_view event) {
  std::string data;
  bool first = true;
  size_t pos = 0;
  while (pos < event.size()) {
    size_t nl = event.find('\n', pos);
    size_t end = nl == std::string_view::npos ? event.size() : nl;
    std::string_view line = event.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;

    constexpr std::string_view kData = "data:";
    // The "<=" also skips a bare "data:", so front() below has a character to read.
    if (line.size() <= kData.size() || line.substr(0, kData.size()) != kData) continue;
    std::string_view value = line.substr(kData.size());
    if (value.front() == ' ') value.remove_prefix(1);
    if (value.empty()) continue;
    if (!first) data.push_back('\n');
    data.append(value);
    first = false;
  }
  return data;
}

bool SseDataLooksLikeJson(std::string_view data) {
  for (char c : data) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return c == '{' || c == '[';
  }
  return false;
}

}  // namespace QV_webservice
