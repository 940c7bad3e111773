// The text of the transfer database file (xfer_db.h): one JSON object
//
//   {"format":"wNet transfer database","version":1,
//    "tables":{"<table>":{"<row key>":{<row>},...},...}}
//
// Tables are named; each maps row keys (non-empty texts) to rows (JSON objects) whose fields belong
// to the table's owner (download_db_rows.h for "InProgressInfos"). The file is outside input: the
// reader is bounded (size, nesting, tables, rows, key lengths), refuses duplicate keys and anything
// that is not this format, and answers what it found so the caller can say so. It never repairs a
// file: a file it refuses counts as empty and is replaced by the next write.
//
// Pure functions; any thread.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace wXfer::xfer_db_file {

inline constexpr char kFormatName[] = "wNet transfer database";
inline constexpr int kFormatVersion = 1;
inline constexpr size_t kMaxFileBytes = 32u << 20;
inline constexpr size_t kMaxTables = 16;
inline constexpr size_t kMaxRowsPerTable = 10000;
inline constexpr size_t kMaxKeyBytes = 256;
inline constexpr int kMaxRowDepth = 16;  // nesting inside a row (the row object itself is 1)

using Table = std::map<std::string, Json::Value>;  // row key -> row (an object)
using Tables = std::map<std::string, Table>;       // table name -> table

enum class ReadResult {
  kOk,          // a database of this format; the tables are filled
  kEmpty,       // no byte at all
  kTooLarge,    // more than kMaxFileBytes
  kNotJson,     // not one JSON value (garbage, or cut short)
  kForeign,     // JSON, but not a transfer database (another format name, or none)
  kNewVersion,  // a transfer database of another version
  kMalformed,   // this format, but its tables, rows or keys break the rules above
};

// Whether `key` may name a table or a row: not empty, at most kMaxKeyBytes, no NUL.
bool ValidKey(std::string_view key);
// Whether `row` may be a row: an object nested at most kMaxRowDepth deep.
bool ValidRow(const Json::Value& row);
// Reads a file's text into `tables` (emptied first; left empty unless the answer is kOk).
[[nodiscard]] ReadResult Parse(std::string_view text, Tables& tables);
// The file's text of `tables` (tables without rows are left out).
std::string Text(const Tables& tables);
// A short text of a result for log lines.
const char* Describe(ReadResult result);

}  // namespace wXfer::xfer_db_file
