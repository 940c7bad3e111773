// The commuter engine's context: body and event queues of memory-range downloads, cancelled ids,
// and its pools of buffers and notes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "wNet/commuter/commuter_codes.h"
#include "wNet/commuter/commuter_context.h"
#include "wNet/commuter/commuter_session.h"
#include "wNet/filexfer/xfer_buffer_pool.h"

namespace {

using commuter::commuter_body_chunk;
using commuter::commuter_context;

// What reached the write callbacks and the sink, in order.
struct Delivered {
  std::vector<std::string> log;
};

size_t Write(char* data, size_t size, size_t count, void* user) {
  static_cast<Delivered*>(user)->log.push_back("body:" + std::string(data, size * count));
  return size * count;
}

class HeadSink : public commuter::commuter_sink_t {
 public:
  explicit HeadSink(Delivered* delivered) : delivered_(delivered) {}
  void sink_commuter_request_header_completed(commuter::commuter_curlhandle* /*handle*/, void* request) override {
    delivered_->log.push_back("head:" + *static_cast<std::string*>(request));
  }

 private:
  Delivered* delivered_;
};

commuter_body_chunk Chunk(std::string_view text, Delivered* delivered) {
  commuter_body_chunk chunk;
  chunk.data = commuter_context::instance().take_buffer();
  std::memcpy(chunk.data, text.data(), text.size());
  chunk.length = text.size();
  chunk.user_data = delivered;
  chunk.write = &Write;
  return chunk;
}

TEST(CommuterContext, BodyWaitsForItsHeadAndCancelledDataIsDropped) {
  commuter_context& context = commuter_context::instance();
  const size_t out_before = context.snapshot().buffers_out;
  Delivered delivered;
  HeadSink sink(&delivered);
  std::string request = "range-a";

  // Chunks queued before the head's event wait for it; the event releases them.
  context.queue_body("a", Chunk("1", &delivered));
  context.queue_body("a", Chunk("2", &delivered));
  EXPECT_FALSE(context.has_deliveries());
  context.deliver_body();
  EXPECT_TRUE(delivered.log.empty());
  context.queue_event("a", std::make_unique<commuter::commuter_event_header_completed>("a", nullptr, &request, &sink));
  EXPECT_TRUE(context.has_deliveries());
  context.deliver_events();
  context.deliver_body();
  EXPECT_EQ(delivered.log, (std::vector<std::string>{"head:range-a", "body:1", "body:2"}));

  // Later chunks go straight to the ready list, in arrival order, at the next delivery.
  delivered.log.clear();
  context.queue_body("a", Chunk("3", &delivered));
  context.queue_body("a", Chunk("4", &delivered));
  context.deliver_events();
  context.deliver_body();
  EXPECT_EQ(delivered.log, (std::vector<std::string>{"body:3", "body:4"}));

  // A cancelled id's queued chunks and events are dropped, their buffers returned; forget clears
  // the mark.
  delivered.log.clear();
  std::string other = "range-b";
  context.queue_event("b", std::make_unique<commuter::commuter_event_header_completed>("b", nullptr, &other, &sink));
  context.queue_body("b", Chunk("held", &delivered));
  context.queue_body("a", Chunk("5", &delivered));
  context.mark_cancelled("a");
  context.mark_cancelled("b");
  context.deliver_events();
  context.deliver_body();
  EXPECT_TRUE(delivered.log.empty());
  context.forget("a");
  context.forget("b");
  EXPECT_FALSE(context.is_cancelled("a"));
  EXPECT_EQ(context.snapshot().buffers_out, out_before);

  // Forget of a live id delivers what waits (events first, then the released body).
  std::string third = "range-c";
  context.queue_body("c", Chunk("x", &delivered));
  context.queue_event("c", std::make_unique<commuter::commuter_event_header_completed>("c", nullptr, &third, &sink));
  context.forget("c");
  EXPECT_EQ(delivered.log, (std::vector<std::string>{"head:range-c", "body:x"}));
  EXPECT_EQ(context.snapshot().buffers_out, out_before);
}

TEST(CommuterContext, SeventeenBuffersGivenBackLeaveSixteenPooled) {
  commuter_context& context = commuter_context::instance();
  wXfer::XferBufferPool::Instance().Drain();
  std::vector<char*> taken;
  for (int i = 0; i < 17; ++i) taken.push_back(context.take_buffer());
  for (char* buffer : taken) ASSERT_NE(buffer, nullptr);
  for (char* buffer : taken) context.give_back_buffer(buffer);
  EXPECT_EQ(wXfer::XferBufferPool::Instance().free_count(), wXfer::XferBufferPool::kKeptBuffers);
  context.cleanup();
  EXPECT_EQ(wXfer::XferBufferPool::Instance().free_count(), 0u);
}

TEST(CommuterContext, NotesComeFromBlocksAndGoBackWhole) {
  commuter_context& context = commuter_context::instance();
  context.cleanup();
  const commuter::commuter_session_attr_t attr(L"noted", commuter::kKindPlain, L"", commuter::kSessionBatchedProgress, 0);
  commuter::commuter_curlsession session(1, nullptr, attr, nullptr);
  const commuter::commuter_session_attr_t nameless(L"", 4, L"", 0, 0);
  commuter::commuter_curlsession anonymous(2, nullptr, nameless, nullptr);
  EXPECT_EQ(context.new_note(anonymous), nullptr);  // no id, no note

  commuter::commuter_progress_note* list = nullptr;
  for (size_t i = 0; i < commuter_context::kNotesPerBlock + 1; ++i) {
    commuter::commuter_progress_note* note = context.new_note(session);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->session_id, L"noted");
    EXPECT_EQ(note->session, &session);
    note->next = list;
    list = note;
  }
  EXPECT_EQ(context.snapshot().notes_allocated, 2 * commuter_context::kNotesPerBlock);
  EXPECT_EQ(context.snapshot().notes_out, commuter_context::kNotesPerBlock + 1);
  context.recycle_notes(list);
  EXPECT_EQ(context.snapshot().notes_out, 0u);
  // Recycled notes are handed out again before a new block is made.
  commuter::commuter_progress_note* again = context.new_note(session);
  EXPECT_EQ(again->flags, 0u);
  EXPECT_EQ(context.snapshot().notes_allocated, 2 * commuter_context::kNotesPerBlock);
  again->next = nullptr;
  context.recycle_notes(again);
  context.cleanup();
  EXPECT_EQ(context.snapshot().notes_allocated, 0u);
}

}  // namespace
