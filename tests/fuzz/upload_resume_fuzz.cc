// The upload resume store's file, rows and part-tag texts, as read back from a file anyone may
// have changed: any bytes give either a refused row or an entry whose every field is in range
// (written and read again, it is the same entry), and any tag text reads without fault; tags
// written by JoinPartTags read back as they were. The bytes are also read as a whole transfer
// database file, whose upload table's rows must pass the same checks.
#include <json/reader.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "wNet/filexfer/database/xfer_db_format.h"
#include "wNet/filexfer/upload/upload_db_entry.h"
#include "wNet/filexfer/upload/upload_db_rows.h"
#include "wNet/filexfer/upload/upload_protocol.h"

using namespace wXfer;

namespace {

// A row read under `key`: refused with a reason, or an entry in range that survives a round trip.
void CheckRow(const std::string& key, const Json::Value& row) {
  UploadDBEntry entry;
  std::string why;
  if (!UploadRowToEntry(key, row, entry, &why)) {
    if (why.empty()) std::abort();
    return;
  }
  if (entry.id.IsEmpty() || entry.path.empty() || entry.file_size < 1 || entry.bytes_sent > entry.file_size ||
      entry.part_size < 1 || static_cast<int>(entry.state) > 5) {
    std::abort();
  }
  for (const auto& [part, tag] : ParsePartTags(entry.part_tags)) {
    if (part < 1 || part > (entry.file_size - 1) / entry.part_size + 1) std::abort();
  }
  UploadDBEntry again;
  if (!UploadRowToEntry(UploadRowKey(entry.id), UploadEntryToRow(entry), again) || !(again == entry) ||
      again.part_tags != entry.part_tags || again.identity != entry.identity) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The text as the database file: its upload table's rows.
  xfer_db_file::Tables tables;
  if (xfer_db_file::Parse(text, tables) == xfer_db_file::ReadResult::kOk) {
    for (const auto& [key, row] : tables[kUploadTableName]) CheckRow(key, row);
  }

  // The text as a tag list: lenient and strict reading agree on what both accept.
  const std::map<int32_t, std::string> lenient = ParsePartTags(text);
  std::map<int32_t, std::string> strict;
  if (ParsePartTagsStrict(text, strict) && strict != lenient) std::abort();
  if (ParsePartTags(JoinPartTags(lenient)) != lenient) std::abort();

  // The text as a row.
  Json::Value row;
  if (!ParseJsonObject(text, row)) return 0;
  const std::string key = row["id"].isString() ? row["id"].asString() : std::string();
  CheckRow(key, row);
  return 0;
}
