/*
 * Decides whether a saved entry may continue an upload, and turns the tags of finished parts into
 * one line of text and back. The writer escapes the two characters that would confuse the reader.
 * Both readers share one splitter and one piece reader and differ only in what a bad or repeated
 * piece does: one skips or overwrites, the other gives up.
 */
#include "wNet/filexfer/upload/upload_db_entry.h"

#include "veklib/clock.h"
#include "veklib/string_number.h"

namespace wXfer {

namespace {

int64_t NowSeconds() { return Vek::clock::WallMicros() / 1'000'000; }

bool Fail(std::string* why, const char* rule) {
  if (why != nullptr) *why = rule;
  return false;
}

}  // namespace

bool UploadDBEntry::Matches(const Vek::FilePath& filePath, int64_t size, int64_t updateTime, const std::string& key,
                            const SourceIdentity& fileIdentity, std::string* why) const {
  if (path != filePath) return Fail(why, "another path");
  if (file_size != size) return Fail(why, "the file's size changed");
  if (update_time > 0) {
    // Widened to 128 bits because the difference of two arbitrary 64-bit times can overflow. With
    // a stored time of 100, file times 99 to 101 pass and 102 fails.
    const __int128 apart = static_cast<__int128>(update_time) - updateTime;
    if (apart > kUpdateTimeSlackSeconds || apart < -kUpdateTimeSlackSeconds) {
      return Fail(why, "the file's update time changed");
    }
  }
  if (upload_key != key) return Fail(why, "another upload key");
  // A save time of 0 skips the age rule, and an age of exactly 82800 seconds still passes.
  if (save_time != 0 && static_cast<__int128>(NowSeconds()) - save_time > kMaxAgeSeconds) {
    return Fail(why, "the entry is too old");
  }
  if (identity.known() && fileIdentity.known() && identity != fileIdentity) {
    return Fail(why, "the file was rewritten or replaced");
  }
  return true;
}

std::string JoinPartTags(const std::map<int32_t, std::string>& tags) {
  std::string text;
  for (const auto& [part, tag] : tags) {
    if (!text.empty()) text += ',';
    text += std::to_string(part);
    text += ':';
    // A ":" in a tag needs no escape, since the reader splits at the first one. Part 1 with tag
    // a,b and part 2 with tag 50% give 1:a%2Cb,2:50%25.
    for (char c : tag) {
      if (c == '%') {
        text += "%25";
      } else if (c == ',') {
        text += "%2C";
      } else {
        text += c;
      }
    }
  }
  return text;
}

namespace {

// Reads one "<part>:<tag>" piece; false when it is not one.
bool ReadPiece(std::string_view piece, int32_t& part, std::string& tag) {
  const size_t colon = piece.find(':');
  int number = 0;
  if (colon == std::string_view::npos || !Vek::StringToInt(piece.substr(0, colon), &number)) return false;
  part = number;
  tag.clear();
  const std::string_view raw = piece.substr(colon + 1);
  // One pass from the left, so %252C gives %2C and not a comma; any other use of % is kept as it
  // stands.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && raw.substr(i, 3) == "%25") {
      tag += '%';
      i += 2;
    } else if (raw[i] == '%' && raw.substr(i, 3) == "%2C") {
      tag += ',';
      i += 2;
    } else {
      tag += raw[i];
    }
  }
  return true;
}

// Calls `piece` for each ","-separated piece; stops at the first false.
template <typename Piece>
bool ForEachPiece(std::string_view text, Piece piece) {
  while (!text.empty()) {
    const size_t comma = text.find(',');
    if (!piece(text.substr(0, comma))) return false;
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
    if (text.empty()) return piece(text);  // a trailing "," leaves an empty piece
  }
  return true;
}

}  // namespace

std::map<int32_t, std::string> ParsePartTags(std::string_view text) {
  std::map<int32_t, std::string> tags;
  (void)ForEachPiece(text, [&](std::string_view piece) {
    int32_t part = 0;
    std::string tag;
    // A repeated part number keeps its last tag.
    if (ReadPiece(piece, part, tag)) tags[part] = std::move(tag);
    return true;
  });
  return tags;
}

bool ParsePartTagsStrict(std::string_view text, std::map<int32_t, std::string>& tags) {
  tags.clear();
  return ForEachPiece(text, [&](std::string_view piece) {
    int32_t part = 0;
    std::string tag;
    return ReadPiece(piece, part, tag) && tags.emplace(part, std::move(tag)).second;
  });
}

}  // namespace wXfer
