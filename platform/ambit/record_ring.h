// ambit::RecordRing: records of variable size kept oldest first, one after another in blocks of
// bytes. A record is a fixed header followed by its bytes; it costs its header and its bytes, with
// no allocation of its own (blocks are allocated as the ring grows, and the block whose records are
// all gone is kept as the one spare). The owner bounds the ring by popping the oldest records.
//
// `Header` is trivially copyable and has a `uint32_t size` member, the number of bytes after it
// (set by Push). Not thread-safe: the owner's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <type_traits>

namespace ambit {

template <typename Header>
class RecordRing {
  static_assert(std::is_trivially_copyable_v<Header>);

 public:
  RecordRing() = default;
  RecordRing(const RecordRing&) = delete;  // back_ points into blocks_
  RecordRing& operator=(const RecordRing&) = delete;

  // Records never span blocks: a record larger than a block gets a block of its own size.
  static constexpr size_t kBlockBytes = 64 * 1024;

  // Appends a record whose bytes are `first` followed by `second`.
  void Push(const Header& header, std::string_view first, std::string_view second = {}) {
    char* at = Reserve(first.size() + second.size());
    if (!first.empty()) std::memcpy(at, first.data(), first.size());
    if (!second.empty()) std::memcpy(at + first.size(), second.data(), second.size());
    Commit(header, first.size() + second.size());
  }

  // Where the bytes of a record of at most `maxSize` bytes go: the caller writes them there and
  // then calls Commit with the number it wrote. Nothing else may change the ring in between.
  char* Reserve(size_t maxSize) {
    const size_t need = RecordBytes(maxSize);
    if (back_ == nullptr || back_->capacity - back_->used < need) NewBlock(need);
    return back_->bytes.get() + back_->used + sizeof(Header);
  }

  // Ends the record Reserve began: `size` bytes (at most the reserved size) after `header`.
  void Commit(const Header& header, size_t size) {
    Block& block = *back_;
    Header kept = header;
    kept.size = static_cast<uint32_t>(size);
    std::memcpy(block.bytes.get() + block.used, &kept, sizeof kept);
    block.used += RecordBytes(size);
    ++count_;
  }

  // The oldest record's header (the ring must not be empty).
  Header Front() const {
    Header header;
    std::memcpy(&header, blocks_.front().bytes.get() + front_, sizeof header);
    return header;
  }

  // Drops the oldest record (the ring must not be empty).
  void PopFront() {
    Block& block = blocks_.front();
    const size_t bytes = RecordBytes(Front().size);
    front_ += bytes;
    --count_;
    if (front_ >= block.used) {
      if (block.capacity == kBlockBytes) spare_ = std::move(block.bytes);
      blocks_.pop_front();
      if (blocks_.empty()) back_ = nullptr;
      front_ = 0;
    }
  }

  // Calls visit(header, bytes) for every record, oldest first.
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (size_t b = 0; b < blocks_.size(); ++b) {
      const Block& block = blocks_[b];
      for (size_t at = b == 0 ? front_ : 0; at < block.used;) {
        Header header;
        std::memcpy(&header, block.bytes.get() + at, sizeof header);
        visit(header, std::string_view(block.bytes.get() + at + sizeof header, header.size));
        at += RecordBytes(header.size);
      }
    }
  }

  size_t size() const { return count_; }

  void Clear() {
    blocks_.clear();
    back_ = nullptr;
    spare_.reset();
    front_ = 0;
    count_ = 0;
  }

 private:
  static constexpr size_t kAlign = alignof(Header) > 8 ? alignof(Header) : 8;

  struct Block {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
    size_t used = 0;
  };

  static size_t RecordBytes(size_t size) { return (sizeof(Header) + size + kAlign - 1) / kAlign * kAlign; }

  void NewBlock(size_t need) {
    Block block;
    block.capacity = need > kBlockBytes ? need : kBlockBytes;
    if (block.capacity == kBlockBytes && spare_ != nullptr) {
      block.bytes = std::move(spare_);
    } else {
      block.bytes = std::make_unique_for_overwrite<char[]>(block.capacity);
    }
    blocks_.push_back(std::move(block));
    back_ = &blocks_.back();
  }

  std::deque<Block> blocks_;
  Block* back_ = nullptr;  // the newest block (a deque keeps its elements in place as it grows)
  std::unique_ptr<char[]> spare_;
  size_t front_ = 0;  // where the oldest record starts in the first block
  size_t count_ = 0;
};

}  // namespace ambit
