/*
 * Turns transfer database text into tables and back, refusing input that breaks the format. Parse
 * checks size, JSON syntax, format name, version and then the tables, and the first check that
 * fails decides the answer. Table and row keys share ValidKey, rows go through ValidRow, and a
 * refusal hands back empty tables. Text is the writing side and applies none of these limits, so a
 * key or row must meet them before it is stored, or Parse will refuse the whole file later.
 */
#include "wNet/filexfer/database/xfer_db_format.h"

#include <algorithm>
#include <exception>
#include <memory>

namespace wXfer::xfer_db_file {

namespace {

// Nesting the reader accepts: the file's own levels and a row's.
constexpr int kJsonStackLimit = kMaxRowDepth + 8;

// A scalar counts as one level, so {} measures 1 and {"a":1} measures 2. The limit stops the
// recursion on deep input: ValidRow passes 17, so the count can reach at most 18, enough to tell
// that a row is over 16.
int Depth(const Json::Value& value, int limit) {
  if (limit <= 0) return 1;
  int deepest = 0;
  if (value.isObject() || value.isArray()) {
    for (const Json::Value& member : value) deepest = std::max(deepest, Depth(member, limit - 1));
  }
  return 1 + deepest;
}

bool ParseJson(std::string_view text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  // Strict mode refuses duplicate keys and trailing text, and sets a nesting limit of its own, so
  // kJsonStackLimit must be written after it.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["stackLimit"] = kJsonStackLimit;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
  } catch (const std::exception&) {  // jsoncpp throws past its nesting limit
    return false;
  }
}

ReadResult ReadTables(const Json::Value& tables_value, Tables& tables) {
  if (!tables_value.isObject() || tables_value.size() > kMaxTables) return ReadResult::kMalformed;
  for (Json::Value::const_iterator table = tables_value.begin(); table != tables_value.end(); ++table) {
    const std::string name = table.name();
    if (!ValidKey(name) || !table->isObject() || table->size() > kMaxRowsPerTable) return ReadResult::kMalformed;
    Table& rows = tables[name];
    for (Json::Value::const_iterator row = table->begin(); row != table->end(); ++row) {
      const std::string key = row.name();
      if (!ValidKey(key) || !ValidRow(*row)) return ReadResult::kMalformed;
      rows.emplace(key, *row);
    }
  }
  return ReadResult::kOk;
}

}  // namespace

bool ValidKey(std::string_view key) {
  return !key.empty() && key.size() <= kMaxKeyBytes && key.find('\0') == std::string_view::npos;
}

bool ValidRow(const Json::Value& row) { return row.isObject() && Depth(row, kMaxRowDepth + 1) <= kMaxRowDepth; }

ReadResult Parse(std::string_view text, Tables& tables) {
  tables.clear();
  if (text.empty()) return ReadResult::kEmpty;
  if (text.size() > kMaxFileBytes) return ReadResult::kTooLarge;
  Json::Value root;
  if (!ParseJson(text, root)) return ReadResult::kNotJson;
  if (!root.isObject()) return ReadResult::kForeign;
  // A missing member reads as null and fails the type test: no format means kForeign, no version
  // means kNewVersion.
  const Json::Value& format = root["format"];
  if (!format.isString() || format.asString() != kFormatName) return ReadResult::kForeign;
  const Json::Value& version = root["version"];
  if (!version.isInt() || version.asInt() != kFormatVersion) return ReadResult::kNewVersion;
  const ReadResult result = ReadTables(root["tables"], tables);
  // ReadTables adds rows as it goes, so a late bad row leaves earlier ones behind.
  if (result != ReadResult::kOk) tables.clear();
  return result;
}

std::string Text(const Tables& tables) {
  Json::Value root(Json::objectValue);
  root["format"] = kFormatName;
  root["version"] = kFormatVersion;
  Json::Value& out = root["tables"] = Json::Value(Json::objectValue);
  for (const auto& [name, rows] : tables) {
    if (rows.empty()) continue;
    Json::Value& table = out[name] = Json::Value(Json::objectValue);
    for (const auto& [key, row] : rows) table[key] = row;
  }
  Json::StreamWriterBuilder builder;
  builder["commentStyle"] = "None";
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, root) + "\n";
}

const char* Describe(ReadResult result) {
  switch (result) {
    case ReadResult::kOk:
      return "ok";
    case ReadResult::kEmpty:
      return "empty";
    case ReadResult::kTooLarge:
      return "too large";
    case ReadResult::kNotJson:
      return "not readable (garbage or cut short)";
    case ReadResult::kForeign:
      return "not a transfer database";
    case ReadResult::kNewVersion:
      return "another version";
    case ReadResult::kMalformed:
      return "malformed tables";
  }
  return "unknown";
}

}  // namespace wXfer::xfer_db_file
