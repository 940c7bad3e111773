/*
 * Builds the shared log store on first use and hands it to both evaluation contexts and SCT
 * parsing. The built-in list is rendered as an OpenSSL configuration text, written to a temporary
 * file and loaded; the result, store or error, stays in one global that later calls copy. Failing
 * OpenSSL calls are followed by clearing the thread's error queue, because SSL_get_error consults
 * that queue and a leftover entry could be taken for a failure of the connection.
 */
#include "wbtls/ct.h"

#include <openssl/err.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "wbtls/trust_data.h"

namespace wbtls {
namespace {

std::once_flag g_ct_store_once;
// Holds a placeholder error until the call_once in ctLogStore replaces it; read it through that
// function, which orders the read after the build.
ErrorOrResult<std::shared_ptr<CTLOG_STORE>> g_ct_store = MakeError("CT log store not built");

// A value for OpenSSL's configuration syntax: quotes, escapes, comments and variables taken
// literally (the file loader would otherwise drop the single quotes of log names).
std::string ConfValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A line break would end the value and let the rest be read as a new setting, so it is
    // dropped; the characters below are escaped instead. For example, Bob's #1 becomes Bob\'s \#1.
    if (c == '\n' || c == '\r') continue;
    if (c == '\\' || c == '\'' || c == '"' || c == '#' || c == '$') out += '\\';
    out += c;
  }
  return out;
}

// OpenSSL 3 cannot add one log to a store: the logs go through a private temporary file in the
// loader's format, removed at once.
ErrorOrResult<std::shared_ptr<CTLOG_STORE>> BuildStore(const std::vector<CTLogInfo>& logs) {
  std::shared_ptr<CTLOG_STORE> store(CTLOG_STORE_new(), CTLOG_STORE_free);
  if (!store) return MakeError("failed to make CT log");
  // With no logs there is nothing to load, and the empty store is a success in which no log will
  // be found.
  if (logs.empty()) return store;
  std::string text = "enabled_logs = ";
  for (size_t i = 0; i < logs.size(); ++i) {
    CTLOG* log = nullptr;
    // A trial parse, freed at once: one unusable key fails the whole build before anything is
    // written to disk.
    if (CTLOG_new_from_base64(&log, logs[i].public_key.c_str(), logs[i].description.c_str()) != 1) {
      ERR_clear_error();
      return MakeError("failed to make CT log");
    }
    CTLOG_free(log);
    if (i != 0) text += ',';
    text += "log";
    text += std::to_string(i);
  }
  text += "\n";
  // Section names must match the list built above. Two logs give "enabled_logs = log0,log1"
  // followed by the sections [log0] and [log1].
  for (size_t i = 0; i < logs.size(); ++i) {
    text += "[log" + std::to_string(i) + "]\ndescription = " + ConfValue(logs[i].description) +
            "\nkey = " + logs[i].public_key + "\n";
  }
  const char* tmpdir = std::getenv("TMPDIR");
  std::string path = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/wbtls-ctlogs-XXXXXX";
  // mkstemp replaces the X characters in place, so `path` names the real file from here on.
  int fd = mkstemp(path.data());  // mode 0600
  if (fd < 0) return MakeError("failed to make CT log");
  // A short write counts as a failure, so a truncated list is not loaded.
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  int loaded = written ? CTLOG_STORE_load_file(store.get(), path.c_str()) : 0;
  std::remove(path.c_str());
  if (loaded != 1) {
    ERR_clear_error();
    return MakeError("failed to make CT log");
  }
  return store;
}

}  // namespace

ErrorOrResult<std::shared_ptr<CTLOG_STORE>> ctLogStore() {
  std::call_once(g_ct_store_once, [] { g_ct_store = BuildStore(BuiltinCTLogList()); });
  return g_ct_store;
}

ErrorOrResult<std::shared_ptr<CT_POLICY_EVAL_CTX>> makeCTPolicyEvalContext() {
  auto store = ctLogStore();
  if (store.IsError()) return store.GetError();
  std::shared_ptr<CT_POLICY_EVAL_CTX> ctx(CT_POLICY_EVAL_CTX_new(), CT_POLICY_EVAL_CTX_free);
  if (!ctx) return MakeError("failed to make CT policy context");
  // The context borrows the store without taking a reference; the one held by `g_ct_store` keeps
  // it alive after the local copy is gone.
  CT_POLICY_EVAL_CTX_set_shared_CTLOG_STORE(ctx.get(), store.Value().get());
  // OpenSSL expects milliseconds here and treats SCTs with a later timestamp as invalid.
  CT_POLICY_EVAL_CTX_set_time(ctx.get(), static_cast<uint64_t>(std::time(nullptr)) * 1000);
  return ctx;
}

ErrorOrResult<SCTRecord> parseSCT(const Bytes& raw, int32_t source) {
  auto length = NarrowLength(raw.size());
  if (length.IsError()) return length.GetError();
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  std::shared_ptr<SCT> sct(o2i_SCT(nullptr, &p, length.Value()), SCT_free);
  if (!sct) {
    ERR_clear_error();
    return MakeError("unable to parse SCT");
  }
  // Any source other than these two, including the default unknown one, is handled as an embedded
  // SCT.
  ct_log_entry_type_t type = (source == SCT_SOURCE_TLS_EXTENSION || source == SCT_SOURCE_OCSP_STAPLED_RESPONSE)
                                 ? CT_LOG_ENTRY_TYPE_X509
                                 : CT_LOG_ENTRY_TYPE_PRECERT;
  if (SCT_set_log_entry_type(sct.get(), type) != 1) {
    ERR_clear_error();
    return MakeError("unable to set SCT log entry type");
  }
  SCT_set_source(sct.get(), static_cast<sct_source_t>(source));
  SCTRecord record;
  record.raw = raw;
  record.handle = sct;
  record.timestamp_ms = SCT_get_timestamp(sct.get());
  record.source = source;
  // The id points into the SCT and the log found below belongs to the store, so neither is freed
  // here.
  unsigned char* id = nullptr;
  size_t id_length = SCT_get0_log_id(sct.get(), &id);
  if (id == nullptr || id_length == 0) return MakeError("unable to get SCT log id");
  auto store = ctLogStore();
  if (store.IsError()) return store.GetError();
  const CTLOG* log = CTLOG_STORE_get0_log_by_id(store.Value().get(), id, id_length);
  // An SCT from a log outside the built-in list is an error, not a record with an empty name.
  if (log == nullptr) return MakeError("unable to find log for SCT");
  const char* name = CTLOG_get0_name(log);
  record.log_name = name != nullptr ? name : "";
  return record;
}

}  // namespace wbtls
