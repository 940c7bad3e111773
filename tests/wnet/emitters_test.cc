// Emitters and the certificate-information parser: which emitter an entity gets, the request an
// emitter builds (checked on the bytes the loopback server records), chains, and the parser table.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "ambit/log.h"
#include "host/main_loop.h"
#include "loopback_http_server.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "veklib/utf8.h"
#include "wNet/client/cert_item_info.h"
#include "wNet/client/emitters.h"
#include "wNet/client/url_request_client.h"
#include "wNet/request/http_request.h"

namespace wnet_emitter_test {
namespace {

using QV_webservice::CallbackableEntity;
using QV_webservice::wBaseEmitter;
using QV_webservice::wEmitterCreator;
using QV_webservice::wNetHttpRequestEntity;
using QV_webservice::httprequest::IHttpRequest;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

// Follows an entity through wEmitterCreator to an emitter and through CreateRequest to a request,
// which is checked by its getters or by what the loopback server recorded. The response record and
// the certificate parser are tested on their own as plain objects. Entities and emitters are
// reference counted: EntityRef holds one reference for a scope, and the tests release an emitter
// once they are done with it, while a request belongs to a unique_ptr. Tests that send requests
// switch experiment.RequestHub off for the process and write a null value back afterwards.
struct EntityRef {
  EntityRef() : entity(new wNetHttpRequestEntity()) { entity->AddRef(); }
  ~EntityRef() { entity->Release(); }
  wNetHttpRequestEntity* operator->() const { return entity; }
  wNetHttpRequestEntity* entity;
};

TEST(Emitters, CreatorPicksTheVariantByKindAndRaceFlags) {
  host::MainLoop loop;
  wEmitterCreator creator;
  struct Row {
    int32_t kind;
    int32_t flags;
    bool made;
    bool race;
  };
  // The value 4 within the flags marks the race rows: 5 is 4 + 1 and has it, while 0, 1 and 3 do
  // not. Kind 1 is one the creator does not know, and it yields no emitter.
  const Row rows[] = {{50024, 5, true, true}, {50024, 0, true, false}, {50024, 1, true, false},
                      {50024, 3, true, false}, {50013, 4, true, true}, {1, 0, false, false}};
  for (const Row& row : rows) {
    EntityRef entity;
    entity->kind = row.kind;
    entity->race_info.flags = row.flags;
    wBaseEmitter* emitter = creator.Create(entity.entity);
    ASSERT_EQ(emitter != nullptr, row.made) << row.kind << "/" << row.flags;
    if (emitter == nullptr) continue;
    EXPECT_NE(emitter->QueryEmitter(QV_webservice::kEmitterIdBase), nullptr);
    EXPECT_NE(emitter->QueryEmitter(QV_webservice::kEmitterIdHttpRequest), nullptr);
    // Both race ids are answered by the race variant and by no other, so the two queries must
    // agree with the row. An id that the emitter does not support gives null, as 12345 does below.
    EXPECT_EQ(emitter->QueryEmitter(QV_webservice::kEmitterIdConnectionPK) != nullptr, row.race);
    EXPECT_EQ(emitter->QueryEmitter(QV_webservice::kEmitterIdMasterSlave) != nullptr, row.race);
    EXPECT_EQ(emitter->QueryEmitter(12345), nullptr);
    EXPECT_EQ(emitter->Name(), Vek::CStringT<wchar_t>(L"wnet_creator"));
    EXPECT_EQ(emitter->RequestType(), row.kind);
    emitter->Release();
  }
  EXPECT_EQ(creator.Create(nullptr), nullptr);
  // The lookup works like a map's find: version 2 has an entry, and version 3 gives the end
  // iterator.
  EXPECT_NE(creator.FindHttpVersion(2), creator.HttpVersionsEnd());
  EXPECT_EQ(creator.FindHttpVersion(3), creator.HttpVersionsEnd());
}

TEST(Emitters, AppendingTheSameEmitterTwiceKeepsItOnceAndLogs) {
  host::MainLoop loop;
  wEmitterCreator creator;
  EntityRef a;
  EntityRef b;
  wBaseEmitter* head = creator.Create(a.entity);
  wBaseEmitter* second = creator.Create(b.entity);
  // Empties the log first, so that a matching line left by an earlier test cannot satisfy the
  // search below.
  ambit::ClearMemoryLog();
  EXPECT_EQ(wBaseEmitter::AppendNextEmitter(head, second), 1);
  // The repeated append still returns 1, because the emitter is in the chain, whereas a null one
  // returns 0. The return value therefore does not reveal a duplicate; the log line does.
  EXPECT_EQ(wBaseEmitter::AppendNextEmitter(head, second), 1);
  EXPECT_EQ(wBaseEmitter::AppendNextEmitter(head, nullptr), 0);
  EXPECT_EQ(head->Next(), second);
  // Linking the emitter a second time could have made it point to itself, and a walk along the
  // chain would then not end.
  EXPECT_EQ(second->Next(), nullptr);
  bool logged = false;
  for (const auto& line : ambit::MemoryLogSnapshot()) {
    if (line.message.find("wBaseEmitter::AppendNextEmitter request already in pending queue") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  // The chain is walked from head, so head's own reference has to be held until this call returns.
  wBaseEmitter::ReleaseChain(head);
  head->Release();
}

// The bytes a request built from the entity puts on the wire.
wnet_test::RecordedRequest SendAndRecord(LoopbackHttpServer& server, wNetHttpRequestEntity* entity) {
  platform::settings::Set("experiment.RequestHub", false);
  host::MainLoop loop;
  wEmitterCreator creator;
  wBaseEmitter* emitter = creator.Create(entity);
  int flags = 0;
  std::unique_ptr<IHttpRequest> request(emitter->CreateRequest(flags));
  // The request does not need its emitter any more once it has been built, so the emitter can go
  // before the send.
  emitter->Release();
  EXPECT_NE(request, nullptr);
  if (request == nullptr) return {};
  // The server is shared by several calls, so the wait is for one request more than it had. Calls
  // run one after another, which makes the last record the one sent here.
  const size_t before = server.RequestCount();
  EXPECT_EQ(request->SyncEmitRequest(), 1);
  EXPECT_TRUE(server.WaitForRequests(before + 1, std::chrono::seconds(30)));
  platform::settings::Set("experiment.RequestHub", Json::Value());
  return server.Requests().back();
}

TEST(Emitters, CreateRequestTableOnTheRecordedBytes) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "ok"));

  {  // Headers (one with an empty value), cookies, the GUID header, a JSON body on PATCH.
    EntityRef entity;
    entity->url = Vek::Utf8ToWide(server.Url("/a?x=1"));
    entity->method = wNetHttpRequestEntity::kMethodPatch;
    entity->headers[L"X-One"] = L"1";
    entity->headers[L"X-Empty"] = L"";
    entity->cookies[L"c1"] = L"v1";
    entity->body = "{\"k\":2}";
    // This content kind is what gives the body its application/json type, checked below by a
    // search so that further parameters in the header do no harm.
    entity->content_kind = 2;
    entity->guid_header = 1;
    entity->request_id = L"{12345678-1234-1234-1234-123456789ABC}";
    const auto recorded = SendAndRecord(server, entity.entity);
    EXPECT_EQ(recorded.method, "PATCH");
    EXPECT_EQ(recorded.target, "/a?x=1");
    EXPECT_EQ(recorded.Header("X-One"), "1");
    // The header carries the request's own GUID without its braces.
    const std::string guid = recorded.Header("X-Vorl-Guid");
    // 32 hex digits and 4 dashes make 36; with the braces it would be 38.
    EXPECT_EQ(guid.size(), 36u);
    EXPECT_EQ(guid.find_first_of("{}"), std::string::npos);
    EXPECT_NE(recorded.Header("Cookie").find("c1=v1"), std::string::npos);
    EXPECT_EQ(recorded.body, "{\"k\":2}");
    EXPECT_NE(recorded.Header("Content-Type").find("application/json"), std::string::npos);
  }
  {  // Entity method 2 without a body: the form fields go instead.
    EntityRef entity;
    entity->url = Vek::Utf8ToWide(server.Url("/form"));
    entity->method = wNetHttpRequestEntity::kMethodPatch;
    entity->form_fields[L"name"] = L"value";
    entity->form_fields[L"skip"] = L"";
    const auto recorded = SendAndRecord(server, entity.entity);
    EXPECT_EQ(recorded.method, "PATCH");
    // Matches the multipart layout, in which a blank line separates the part's header from its
    // value. The field with an empty value must not show up at all, not even by name.
    EXPECT_NE(recorded.body.find("name=\"name\"\r\n\r\nvalue"), std::string::npos);
    EXPECT_EQ(recorded.body.find("skip"), std::string::npos);
  }
  {  // Method codes map to the request's verbs; unknown codes give POST.
    // Code 2 is left to the two PATCH blocks above. Code 9 stands for the unknown ones.
    const std::pair<int32_t, const char*> verbs[] = {{0, "GET"}, {1, "POST"}, {3, "DELETE"}, {4, "PUT"}, {9, "POST"}};
    for (const auto& [method, verb] : verbs) {
      EntityRef entity;
      entity->url = Vek::Utf8ToWide(server.Url("/verb"));
      entity->method = method;
      // GET goes out without a body, while the other verbs carry one byte so that they have
      // something to send.
      entity->body = method == 0 ? "" : "b";
      const auto recorded = SendAndRecord(server, entity.entity);
      EXPECT_EQ(recorded.method, verb) << method;
    }
  }
}

// A post file is never dropped on the way: one the request refuses (no path, field name or
// content type) makes no request at all, and one that cannot be read fails the request with
// libcurl's read error before anything is sent (never an empty POST reported as a success).
TEST(Emitters, APostFileIsSentOrTheRequestFails) {
  platform::settings::Set("experiment.RequestHub", false);
  host::MainLoop loop;
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "ok"));
  wnet_test::TestFolder folder;
  ASSERT_TRUE(folder.WriteFile("good.txt", "good content"));
  const std::wstring good = Vek::Utf8ToWide(folder.File("good.txt"));
  const std::wstring missing = Vek::Utf8ToWide(folder.File("missing.txt"));
  struct Case {
    const char* name;
    // Items go into the entity's post_files with field name, path and content type; the paths
    // below go into file_paths, which carry no more than the path.
    std::vector<QV_webservice::PostFileEntry> items;
    std::vector<std::wstring> paths;
    bool built;
    int code;  // when built: libcurl's code of the emit
  };
  // Two stages of failure: an incomplete item or an empty path stops CreateRequest, while a
  // complete entry whose file does not exist is noticed at the emit. One bad file fails the whole
  // request even beside a good one. The code of rows that are not built is not looked at.
  const Case cases[] = {
      {"good item", {{L"f", good, L"text/plain"}}, {}, true, CURLE_OK},
      {"missing item", {{L"f", missing, L"text/plain"}}, {}, true, CURLE_READ_ERROR},
      {"good item beside a missing one", {{L"f", good, L"text/plain"}, {L"g", missing, L"text/plain"}}, {}, true,
       CURLE_READ_ERROR},
      {"item without a content type", {{L"f", good, L""}}, {}, false, 0},
      {"item without a field name", {{L"", good, L"text/plain"}}, {}, false, 0},
      {"item without a path", {{L"f", L"", L"text/plain"}}, {}, false, 0},
      {"missing path", {}, {missing}, true, CURLE_READ_ERROR},
      {"empty path", {}, {good, L""}, false, 0},
  };
  for (const Case& c : cases) {
    EntityRef entity;
    entity->url = Vek::Utf8ToWide(server.Url("/upload"));
    entity->method = wNetHttpRequestEntity::kMethodPost;
    for (const auto& item : c.items) entity->post_files.push_back(item);
    for (const auto& path : c.paths) entity->file_paths.push_back(Vek::CStringT<wchar_t>(path));
    wEmitterCreator creator;
    wBaseEmitter* emitter = creator.Create(entity.entity);
    int flags = 0;
    std::unique_ptr<IHttpRequest> request(emitter->CreateRequest(flags));
    emitter->Release();
    EXPECT_EQ(request != nullptr, c.built) << c.name;
    if (request == nullptr) continue;
    const size_t before = server.RequestCount();
    EXPECT_EQ(request->SyncEmitRequest(), c.code == CURLE_OK ? 1 : 0) << c.name;
    EXPECT_EQ(request->GetCurlErrorCode(), c.code) << c.name;
    // A failed read must leave the server's count unchanged, which shows that no request with a
    // part of the files was sent.
    EXPECT_EQ(server.RequestCount(), before + (c.code == CURLE_OK ? 1 : 0)) << c.name;
  }
  platform::settings::Set("experiment.RequestHub", Json::Value());
}

TEST(Emitters, TransferTimeoutOfZeroKeepsTheRequestDefault) {
  host::MainLoop loop;
  wEmitterCreator creator;
  // Nothing is sent in this test; the address just has to be there for the request to be built.
  for (const uint32_t timeout : {0u, 7u}) {
    EntityRef entity;
    entity->url = L"http://127.0.0.1:9/";
    entity->transfer_timeout_seconds = timeout;
    wBaseEmitter* emitter = creator.Create(entity.entity);
    int flags = 0;
    std::unique_ptr<IHttpRequest> request(emitter->CreateRequest(flags));
    emitter->Release();
    ASSERT_NE(request, nullptr);
    // A request made directly, without an emitter, supplies the default to compare with, so the
    // test keeps working if that default changes. With 7 the entity's own value must come through.
    const std::unique_ptr<IHttpRequest> plain(new QV_webservice::httprequest::CHttpRequest(
        QV_webservice::httprequest::HttpRequestCreateParam_s(890, "http://127.0.0.1:9/")));
    EXPECT_EQ(request->GetTransferTimeoutSeconds(), timeout == 0 ? plain->GetTransferTimeoutSeconds() : timeout);
    EXPECT_EQ(request->GetRequestType(), 890);
    EXPECT_EQ(request->GetOwnerContext(), CallbackableEntity::kKindHttpRequest);
  }
}

// A response record whose allocation hook counts its calls and can be told to fail.
class HookedResponse : public QV_webservice::HttpResponseInfo {
 public:
  // Counts the failing calls too, and leaves real allocation to the base class, so the block is
  // one that the record knows how to free.
  void* Allocate(size_t size) override {
    ++calls;
    return fail ? nullptr : QV_webservice::HttpResponseInfo::Allocate(size);
  }
  int calls = 0;
  bool fail = false;
};

TEST(HttpResponseInfo, BodyIsOwnedOnlyWhenCopiedThroughTheHook) {
  const std::string bytes = "response bytes";
  const auto length = static_cast<uint32_t>(bytes.size());
  HookedResponse record;
  // Pointing stores the caller's address and allocates nothing, so the bytes must outlive the
  // record's use of them.
  record.PointBodyAt(bytes.data(), length);
  EXPECT_EQ(record.Body(), bytes.data());
  EXPECT_FALSE(record.OwnsBody());
  EXPECT_EQ(record.calls, 0);

  // The copy replaces the borrowed pointer with a block of the record's own, taken through the
  // hook in a single call.
  ASSERT_TRUE(record.CopyBody(bytes.data(), length));
  EXPECT_EQ(record.calls, 1);
  EXPECT_TRUE(record.OwnsBody());
  EXPECT_NE(record.Body(), bytes.data());
  EXPECT_EQ(std::string(record.Body(), record.BodyLength()), bytes);

  // A failed copy leaves nothing behind: no length without a buffer (the owned one is freed).
  record.fail = true;
  // The record owns a block at this point, so the failure must also give up the old body instead
  // of keeping it beside a failed result.
  EXPECT_FALSE(record.CopyBody(bytes.data(), length));
  EXPECT_EQ(record.Body(), nullptr);
  EXPECT_EQ(record.BodyLength(), 0u);
  EXPECT_FALSE(record.OwnsBody());

  // An empty body needs no block.
  record.fail = false;
  EXPECT_TRUE(record.CopyBody(bytes.data(), 0));
  // One successful copy and one failed copy make 2; the empty copy did not reach the hook.
  EXPECT_EQ(record.calls, 2);
  EXPECT_EQ(record.BodyLength(), 0u);
  // The record frees what it owns when it goes (LeakSanitizer watches).
  ASSERT_TRUE(record.CopyBody(bytes.data(), length));
}

TEST(HttpResponseInfo, CopyOfAnEntityStartsWithAnEmptyRecord) {
  EntityRef entity;
  entity->url = L"http://127.0.0.1/x";
  QV_webservice::HttpResponseInfo& response = entity->response;
  // Each field checked below gets a value other than its default first, so a field that Clone
  // carried over would be noticed.
  response.status = 200;
  response.curl_result = 7;
  response.cancel_reason = 1;
  response.keep_stream = 1;
  response.primary_ip = "127.0.0.1";
  response.headers["a"] = "b";
  response.header_list.emplace("a", "b");
  ASSERT_TRUE(response.CopyBody("abc", 3));

  CallbackableEntity* copy = entity->Clone();
  ASSERT_NE(copy, nullptr);
  // The test takes its own reference on the clone and gives it back at the end. The fresh
  // reference below points into the clone, so it must not be used after that release.
  copy->AddRef();
  const auto& fresh = static_cast<wNetHttpRequestEntity*>(copy)->response;
  // The address is copied, which shows that the empty response is an exception and not a clone
  // left blank.
  EXPECT_EQ(static_cast<wNetHttpRequestEntity*>(copy)->url, entity->url);
  EXPECT_EQ(fresh.status, 0);
  EXPECT_EQ(fresh.curl_result, 0);
  EXPECT_EQ(fresh.cancel_reason, 0);
  EXPECT_EQ(fresh.keep_stream, 0);
  EXPECT_TRUE(fresh.primary_ip.IsEmpty());
  EXPECT_TRUE(fresh.headers.empty());
  EXPECT_TRUE(fresh.header_list.empty());
  EXPECT_EQ(fresh.Body(), nullptr);
  EXPECT_EQ(fresh.BodyLength(), 0u);
  copy->Release();
}

TEST(CertItemInfoParser, Table) {
  struct Row {
    const char* text;
    bool parsed;
    const char* fingerprint;
    const char* subject;
    const char* dns;
    const char* issuer;
    bool valid;
  };
  // FingerPrint must come first and have a value, or parsing fails and the record stays empty. A
  // piece splits at its first colon, so "Issuer:C:A" gives "C:A". Unknown names, empty pieces and
  // a name without a colon are skipped. When DNS Names is absent the subject fills in, as in the
  // first row, where both are "host.test".
  const Row rows[] = {
      {"FingerPrint:AA BB;Subject:host.test;Issuer:Test CA", true, "AA BB", "host.test", "host.test", "Test CA", true},
      {"FingerPrint:AA;Subject:host.test;Issuer:CA;DNS Names:a.test,b.test", true, "AA", "host.test", "a.test,b.test",
       "CA", true},
      {"Subject:host.test;FingerPrint:AA;Issuer:CA", false, "", "", "", "", false},
      {"FingerPrint:;Subject:s;Issuer:i", false, "", "", "", "", false},
      {"FingerPrint:AA;Issuer:CA", true, "AA", "", "", "CA", false},
      {"FingerPrint:AA:BB;Unknown:x;;Issuer:C:A;Subject", true, "AA:BB", "", "", "C:A", false},
      {"", false, "", "", "", "", false},
  };
  for (const Row& row : rows) {
    // A new record for each row, so fields filled by one row cannot hide what the next one fails
    // to set.
    wNet::CertItemInfo record;
    EXPECT_EQ(wNet::ParseCertItemInfo(row.text, record), row.parsed) << row.text;
    EXPECT_EQ(record.fingerprint.str(), row.fingerprint) << row.text;
    EXPECT_EQ(record.subject.str(), row.subject) << row.text;
    EXPECT_EQ(record.dns_names.str(), row.dns) << row.text;
    EXPECT_EQ(record.issuer.str(), row.issuer) << row.text;
    // Parsing and validity are separate results: "FingerPrint:AA;Issuer:CA" parses, but without a
    // subject the record is not valid.
    EXPECT_EQ(record.IsValid(), row.valid) << row.text;
  }
}

}  // namespace
}  // namespace wnet_emitter_test
