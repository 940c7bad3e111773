// The transfer database file (written by an earlier run, or by anyone who can write its folder):
// read as tables, then each download row as a resume entry. What reads writes back to a text that
// reads to the same tables, and an accepted row writes back to a row that gives the same entry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wNet/filexfer/database/download_db_rows.h"
#include "wNet/filexfer/database/xfer_db_format.h"

namespace {

bool SameEntry(const wXfer::DownloadDBEntry& a, const wXfer::DownloadDBEntry& b) {
  if (!(a == b)) return false;
  const wXfer::DownloadDBProgress& x = *a.info->progress;
  const wXfer::DownloadDBProgress& y = *b.info->progress;
  return x.url == y.url && x.current_path.value() == y.current_path.value() &&
         x.target_path.value() == y.target_path.value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace file = wXfer::xfer_db_file;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  file::Tables tables;
  if (file::Parse(text, tables) != file::ReadResult::kOk) {
    if (!tables.empty()) __builtin_trap();
    return 0;
  }
  if (tables.size() > file::kMaxTables) __builtin_trap();
  std::erase_if(tables, [](const auto& table) { return table.second.empty(); });
  file::Tables again;
  if (file::Parse(file::Text(tables), again) != file::ReadResult::kOk || again != tables) __builtin_trap();

  for (const auto& [key, row] : tables[wXfer::kDownloadTableName]) {
    std::string problem;
    const std::optional<wXfer::DownloadDBEntry> entry = wXfer::DownloadEntryFromRow(key, row, &problem);
    if (!entry.has_value()) {
      if (problem.empty()) __builtin_trap();
      continue;
    }
    if (!entry->info.has_value() || !entry->info->progress.has_value()) __builtin_trap();
    const std::optional<wXfer::DownloadDBEntry> back =
        wXfer::DownloadEntryFromRow(key, wXfer::DownloadRowFromEntry(*entry), &problem);
    if (!back.has_value() || !SameEntry(*entry, *back)) __builtin_trap();
  }
  return 0;
}
