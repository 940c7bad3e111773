// Splitting a server-sent-event stream into events and picking out their JSON data.
//
// Bytes arrive in pieces of any size (libcurl's write callback). An event ends at an empty line;
// lines may end in "\n" or "\r\n", mixed freely. Of each event only the "data:" lines count: the
// value after "data:" (and one blank right behind it, when there is one) of every such line with a
// non-empty value, joined with "\n". Data whose first character other than blank, tab, "\r" or
// "\n" is "{" or "[" is handed on; other data is dropped.
//
// The parser holds at most `max_event_bytes` of one event: a longer event is an error
// (kEventTooLong), the buffer is emptied and the parser refuses further bytes until Reset(),
// since the stream can no longer be split reliably.
//
// Threads: one parser belongs to one request and is fed on that request's worker thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace QV_webservice {

class SseEventParser {
 public:
  static constexpr size_t kDefaultMaxEventBytes = 1024 * 1024;

  enum class Status {
    kOk,            // every complete event was handled; a partial one waits for more bytes
    kEventTooLong,  // an event grew beyond the limit; the buffer was emptied
    kFailed,        // an earlier kEventTooLong stands; the bytes were not read
  };

  // Receives the joined data of one event whose data is JSON text. Called inside Feed; it must
  // not feed or reset the same parser.
  using EventHandler = std::function<void(std::string&& data)>;

  explicit SseEventParser(size_t max_event_bytes = kDefaultMaxEventBytes);

  Status Feed(std::string_view bytes, const EventHandler& on_event);
  // Empties the buffer and clears an error (a new response starts).
  void Reset();

  // Bytes of the unfinished event.
  size_t buffered() const { return buffer_.size() - consumed_; }
  // Events whose data was empty or not JSON text.
  size_t dropped_events() const { return dropped_; }
  size_t max_event_bytes() const { return max_event_bytes_; }

 private:
  void HandleEvent(std::string_view event, const EventHandler& on_event);

  size_t max_event_bytes_;
  std::string buffer_;
  size_t consumed_ = 0;    // bytes of buffer_ that belong to events already handled
  size_t line_start_ = 0;  // start of the line being scanned
  size_t dropped_ = 0;
  bool failed_ = false;
};

// The joined data of one event's text (its lines, without the final empty line).
std::string SseEventData(std::string_view event);

// Whether event data is handed on: its first character that is not blank, tab, "\r" or "\n" is
// "{" or "[".
bool SseDataLooksLikeJson(std::string_view data);

}  // namespace QV_webservice
