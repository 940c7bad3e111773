// The same 200 requests (JSON and form bodies, tokens, e-mail addresses and cookies both ways,
// redirects, error statuses, a dropped body, a refused port) through the request client, one after
// another, and what they leave behind: the memory log, the log file and the event log. The
// transcript of the three must be byte for byte the one the library wrote before its request path
// was reworked for speed (tests/wnet/data/request_transcript.txt.gz), once the values that differ
// from run to run are replaced by their kind: times and durations, the server's port, thread ids,
// object addresses, request ids.
//
// The recorded transcript is remade only when a change of the logged bytes is meant: run the test
// with WNET_TRANSCRIPT_WRITE=<file> and gzip the file into tests/wnet/data/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ambit/log.h"
#include "host/main_loop.h"
#include "loopback_http_server.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "veklib/event_log.h"
#include "veklib/utf8.h"
#include "wNet/client/callbackable_entity.h"
#include "wNet/client/url_request_client.h"
#include "wnetutils/gzip.h"

namespace wnet_client_test {
namespace {

using QV_webservice::wNetHttpRequestEntity;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

constexpr int kRequests = 200;
// Requests per client: the memory log keeps 4096 lines, so each group's lines are read (and the
// log cleared) once its client is gone and no thread logs any more.
constexpr int kRequestsPerClient = 100;

// A JSON body of about `bytes` bytes with the secrets and personal data masking is there for.
std::string JsonBody(int n, size_t bytes) {
  const std::string i = std::to_string(n);
  std::string text = "{\"id\":" + i + ",\"token\":\"tk-" + i + "\",\"apiKey\":\"ak-" + i + "\",\"secret\":\"sc" + i +
                     "\",\"users\":[";
  for (int k = 0; text.size() < bytes; ++k) {
    const std::string u = i + "-" + std::to_string(k);
    if (k > 0) text += ",";
    text += "{\"user_id\":\"u" + u + "\",\"email\":\"person" + u + "@example.com\",\"password\":\"pw" + u +
            "\",\"access_token\":\"at." + u + "\",\"jid\":\"j" + u + "\",\"note\":\"tab\\there\",\"href\":\"/api/users/" + u +
            "/photo\",\"phone\":\"+1-555-01" + u + "\"}";
  }
  return text + "]}";
}

// A form body with secrets among plain pairs.
std::string FormBody(int n) {
  const std::string i = std::to_string(n);
  return "user=u" + i + "&password=pw" + i + "&code=c" + i + "&email=p" + i + "%40example.com&lang=en&access_token=t" + i;
}

// What the server answers on every path the table uses.
void Script(LoopbackHttpServer& server) {
  for (int n = 0; n < 8; ++n) {
    const std::string i = std::to_string(n);
    server.SetResponse("/json/" + i, ScriptedResponse::Text(200, JsonBody(n, n % 2 == 0 ? 600 : 4000), "application/json")
                                         .WithHeader("Set-Cookie", "cred=c" + i + "; Path=/; HttpOnly")
                                         .WithHeader("Set-Cookie", "theme=dark")
                                         .WithHeader("X-Auth-Token", "srv-" + i));
    server.SetResponse("/redirect/" + i, ScriptedResponse::Redirect(302, "/json/" + i + "?access_token=rt" + i));
    server.SetResponse("/users/p" + i + "@example.com/profile",
                       ScriptedResponse::Text(200, "<EMAIL>p" + i + "@example.com</EMAIL><N>Name " + i + "</N>"));
  }
  server.SetResponse("/form", ScriptedResponse::Text(200, "refresh_token=rf&access_token=ac&user_id=42",
                                                     "application/x-www-form-urlencoded"));
  server.SetResponse("/missing", ScriptedResponse::Text(404, "{\"error\":\"nope\",\"Password\":\"pw\"}", "application/json"));
  server.SetResponse("/error", ScriptedResponse::Text(500, "{\"UserID\":\"U1\",\"jid\":\"j1\"}", "application/json"));
  server.SetResponse("/drop", ScriptedResponse::Text(200, std::string(3000, 'd')).DropAfter(1000));
  // Longer than the memory log keeps: plain words, escapes and two-byte characters across the cut.
  std::string words;
  for (int k = 0; words.size() < 3000; ++k) words += "word" + std::to_string(k) + (k % 7 == 0 ? "\t\xC3\xA9 " : " ");
  server.SetResponse("/long", ScriptedResponse::Text(200, words + "\r\nline\xE2\x80\xA8" "end"));
}

// Request `n` of the table.
wNetHttpRequestEntity* MakeEntity(LoopbackHttpServer& server, int n) {
  auto* entity = new wNetHttpRequestEntity();
  entity->AddRef();
  entity->callback_thread_mode = QV_webservice::CallbackableEntity::kCallbackOnMainThread;
  const std::string i = std::to_string(n % 8);
  std::string url;
  switch (n % 10) {
    case 0:
    case 1:
      url = server.Url("/json/" + i + "?lang=en&access_token=q" + i);
      break;
    case 2:  // a JSON body out
      url = server.Url("/json/" + i);
      entity->method = wNetHttpRequestEntity::kMethodPost;
      entity->body = JsonBody(n, n % 4 == 2 ? 300 : 3000);
      entity->content_kind = 2;
      break;
    case 3:  // a form body out, as text
      url = server.Url("/form?client_secret=cs" + i);
      entity->method = wNetHttpRequestEntity::kMethodPost;
      entity->body = FormBody(n);
      entity->content_kind = 1;
      break;
    case 4:  // form fields
      url = server.Url("/form");
      entity->method = wNetHttpRequestEntity::kMethodPut;
      entity->form_fields[L"password"] = L"pw";
      entity->form_fields[L"name"] = L"n" + Vek::Utf8ToWide(i);
      break;
    case 5:
      url = server.Url("/redirect/" + i);
      break;
    case 6:
      url = server.Url("/users/p" + i + "@example.com/profile");
      break;
    case 7:
      url = server.Url(n % 20 == 7 ? "/missing" : "/error");
      break;
    case 8:
      url = n % 40 == 8 ? server.Url("/drop") : n % 40 == 28 ? "http://127.0.0.1:9/refused?token=t" + i : server.Url("/long");
      break;
    default:
      url = server.Url("/json/" + i);
      entity->method = wNetHttpRequestEntity::kMethodDelete;
      break;
  }
  entity->url = Vek::Utf8ToWide(url);
  entity->headers[L"X-Api-Key"] = L"key-" + Vek::Utf8ToWide(i);
  entity->headers[L"Authorization"] = L"Bearer eyJ." + Vek::Utf8ToWide(i);
  entity->headers[L"QX-CID"] = L"cid" + Vek::Utf8ToWide(i);
  entity->cookies[L"QX-SESS-KEY"] = L"sess" + Vek::Utf8ToWide(i);
  entity->cookies[L"wak"] = L"w" + Vek::Utf8ToWide(i);
  if (n % 3 == 0) entity->access_token = Vek::CSensitiveStringT<wchar_t>(std::wstring_view(L"tok" + Vek::Utf8ToWide(i)));
  entity->want_headers = n % 2;
  return entity;
}

// ---- the transcript ------------------------------------------------------------------------------

// The values that differ from run to run, replaced by their kind, in this order. A rule is tried
// only on a line that holds its hint (regular expressions are slow in an unoptimised test build).
struct Rule {
  std::string hint;
  std::regex pattern;
  std::string replacement;
};

using Rules = std::vector<Rule>;

Rules MakeRules(int port) {
  const std::string p = std::to_string(port);
  return Rules{
      {p, std::regex(":" + p + "\\b"), ":<port>"},
      {p, std::regex("\\b" + p + "\\b"), "<port>"},
      {":", std::regex("\\d{4}-\\d{2}-\\d{2}[ /]\\d{2}:\\d{2}:\\d{2}\\.\\d{3}"), "<time>"},
      {"-", std::regex("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}"), "<guid>"},
      {"----------", std::regex("-{10,}[0-9a-f]{16}"), "<boundary>"},
      {"0x", std::regex("0x[0-9a-f]{6,}"), "<address>"},
      {"speed", std::regex("(speed[^:]*:)[^,]*"), "$1<rate>"},
      {"_time_", std::regex("(_time_[a-z_]*:)[^,]*"), "$1<s>"},
      {"e", std::regex("-?\\b\\d+(\\.\\d+)?e[-+]\\d+"), "<real>"},
      {".", std::regex("-?\\b\\d+\\.\\d{4,}\\b"), "<real>"},
      {"after ", std::regex("after \\d+ ms"), "after <ms> ms"},
      {"", std::regex("\\b\\d{9,}\\b"), "<address>"},
      {"cost", std::regex("(cost[^:,]*: ?)\\d+"), "$1<ms>"},
      {"_cost", std::regex("(_cost\\\":)\\d+"), "$1<ms>"},
  };
}

bool HasDigitRun(const std::string& text, size_t length) {
  size_t run = 0;
  for (const char c : text) {
    run = c >= '0' && c <= '9' ? run + 1 : 0;
    if (run == length) return true;
  }
  return false;
}

std::string Normalize(std::string text, const Rules& rules) {
  for (const Rule& rule : rules) {
    if (rule.hint.empty() ? !HasDigitRun(text, 9) : text.find(rule.hint) == std::string::npos) continue;
    text = std::regex_replace(text, rule.pattern, rule.replacement);
  }
  return text;
}

// Lines grouped by the thread that wrote them, each group in its own order; the groups sorted by
// their text, since which thread logs first is a matter of timing.
std::string GroupedByThread(const std::vector<std::pair<uint64_t, std::string>>& lines) {
  std::map<uint64_t, std::string> groups;
  for (const auto& [thread, line] : lines) groups[thread] += line + "\n";
  std::vector<std::string> texts;
  for (auto& [thread, text] : groups) texts.push_back(std::move(text));
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (size_t k = 0; k < texts.size(); ++k) out += "-- thread " + std::to_string(k) + "\n" + texts[k];
  return out;
}

std::string MemoryLogText(const Rules& rules) {
  std::vector<std::pair<uint64_t, std::string>> lines;
  for (const ambit::LogEntry& e : ambit::MemoryLogSnapshot()) {
    lines.emplace_back(e.thread_id, Normalize(std::to_string(e.module) + " L" + std::to_string(e.level) + " " + e.site +
                                                  " " + e.message + " {" + e.expression + "}",
                                              rules));
  }
  return GroupedByThread(lines);
}

// The log file's lines from `from` on; the head's thread id picks the group, date and time go.
std::string LogFileText(const std::string& text, size_t from, const Rules& rules) {
  static const std::regex head("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\[(\\d+)\\] (.*)$");
  std::vector<std::pair<uint64_t, std::string>> lines;
  size_t at = from;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    std::smatch m;
    if (std::regex_match(line, m, head)) {
      lines.emplace_back(std::stoull(m[1].str()), Normalize(m[2].str(), rules));
    } else {
      lines.emplace_back(0, "unparsed: " + Normalize(line, rules));
    }
    at = end + 1;
  }
  return GroupedByThread(lines);
}

// The entries of each source (one request, one component) together, sources in the order they
// first wrote. The main thread and a worker write entries of one request side by side, so within
// a source the entries are sorted; the sub-source an entry of "queued" (37) carries is whatever
// the worker has set by then, and is left out.
std::string EventLogText(const Rules& rules) {
  std::map<uint64_t, size_t> order;
  std::vector<std::vector<std::string>> sources;
  for (const ns_event_log::EventLogEntry& e : ns_event_log::EventLog::Get()->Snapshot()) {
    const auto found = order.emplace(e.source.source_id, sources.size()).first;
    if (found->second == sources.size()) sources.emplace_back();
    const std::string subSource = e.type == 37 ? "?" : std::to_string(e.source.sub_source_type);
    sources[found->second].push_back(Normalize(std::to_string(e.type) + " source " + std::to_string(e.source.source_type) +
                                                   "/" + subSource + " phase " + std::to_string(e.phase) + " " +
                                                   e.params.ToJsonString(),
                                               rules));
  }
  std::string out;
  for (size_t k = 0; k < sources.size(); ++k) {
    std::sort(sources[k].begin(), sources[k].end());
    out += "-- source " + std::to_string(k) + "\n";
    for (const std::string& entry : sources[k]) out += entry + "\n";
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The recorded transcript, decompressed; empty when it cannot be read.
std::string RecordedTranscript() {
  const char* source = std::getenv("WNET_TEST_SOURCE_DIR");
  const std::string zipped = ReadFile(std::string(source != nullptr ? source : ".") +
                                      "/tests/wnet/data/request_transcript.txt.gz");
  std::string text;
  if (wnetutils::GzipDecompress(zipped, 64u << 20, text) != wnetutils::GzipStatus::kOk) return {};
  return text;
}

// The first place two transcripts differ, with a few lines around it.
std::string FirstDifference(const std::string& want, const std::string& got) {
  size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  const size_t line = static_cast<size_t>(std::count(want.begin(), want.begin() + static_cast<long>(at), '\n')) + 1;
  auto around = [at](const std::string& text) {
    size_t begin = text.rfind('\n', at > 0 ? at - 1 : 0);
    begin = begin == std::string::npos ? 0 : begin + 1;
    for (int k = 0; k < 2 && begin > 0; ++k) {
      const size_t before = text.rfind('\n', begin - 2);
      begin = before == std::string::npos ? 0 : before + 1;
    }
    size_t end = at;
    for (int k = 0; k < 3 && end != std::string::npos; ++k) end = text.find('\n', end + 1);
    return text.substr(begin, (end == std::string::npos ? text.size() : end) - begin);
  };
  return "first difference at line " + std::to_string(line) + "\n--- recorded:\n" + around(want) + "\n--- now:\n" +
         around(got);
}

TEST(RequestTranscript, TwoHundredRequestsLeaveTheRecordedLogsAndEvents) {
  wnet_test::TestFolder folder;
  ASSERT_TRUE(folder.ok());
  platform::settings::Set("paths.data", folder.File("data"));
  platform::settings::Set("paths.transcriptlog", folder.File("log"));
  ASSERT_EQ(ambit_init(9, 0, 0, "transcriptlog", 0, 4, 1), 1);
  ns_event_log::EventLog::Get()->SetCapturing(true);
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  Script(server);
  const Rules rules = MakeRules(server.port());

  std::string transcript;
  size_t fileFrom = ReadFile(ambit_log_file_path()).size();
  int next = 0;
  for (int group = 0; next < kRequests; ++group) {
    ambit::ClearMemoryLog();
    ns_event_log::EventLog::Get()->Clear();
    int delivered = 0;
    const int end = std::min(next + kRequestsPerClient, kRequests);
    {
      host::MainLoop loop;
      auto client = std::make_unique<wNet::UrlRequestClient>();
      loop.SetIdleCallback([&client] { client->OnIdle(); });
      // One request at a time: each callback emits the next, so each thread's lines come in the
      // table's order.
      std::function<void()> emitNext = [&] {
        wNetHttpRequestEntity* entity = MakeEntity(server, next++);
        entity->handler = [&](wNetHttpRequestEntity&) {
          ++delivered;
          if (next < end) emitNext();
        };
        EXPECT_EQ(client->EmitRequest(entity), 1);
        entity->Release();
      };
      const int first = next;
      emitNext();
      ASSERT_TRUE(loop.RunUntil([&] { return delivered == end - first; }, std::chrono::seconds(60)))
          << "group " << group << " delivered " << delivered;
      client.reset();
    }
    ambit_log_flush();
    const std::string file = ReadFile(ambit_log_file_path());
    transcript += "== group " + std::to_string(group) + "\n== memory log\n" + MemoryLogText(rules) + "== log file\n" +
                  LogFileText(file, fileFrom, rules) + "== event log\n" + EventLogText(rules);
    fileFrom = file.size();
  }
  ambit_uninit();
  ns_event_log::EventLog::Get()->ResetCapturing();
  platform::settings::Set("paths.transcriptlog", Json::Value());

  if (const char* out = std::getenv("WNET_TRANSCRIPT_WRITE"); out != nullptr && *out != '\0') {
    std::ofstream(out, std::ios::binary) << transcript;
    GTEST_SKIP() << "transcript written to " << out;
  }
  const std::string recorded = RecordedTranscript();
  ASSERT_FALSE(recorded.empty()) << "no recorded transcript";
  EXPECT_TRUE(recorded == transcript) << FirstDifference(recorded, transcript);
}

}  // namespace
}  // namespace wnet_client_test
