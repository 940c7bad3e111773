// The request builders of a transfer handle for uploads, each request sent to a loopback server
// and judged on what arrived: method, URL, headers and body, one handle going through every kind of
// request in turn; inputs the builders refuse; the caller's header list after a form; the init
// body's members; and a form of more than 2 GiB announced whole.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "commuter_upload_test_util.h"
#include "loopback_http_server.h"
#include "raw_socket_peer.h"
#include "wNet/commuter/commuter_handle.h"
#include "wNet/commuter/commuter_session.h"

namespace commuter_test {
namespace {

using commuter::commuter_curlhandle;
using commuter::commuter_mlpupld_attr_t;
using wnet_test::LoopbackHttpServer;
using wnet_test::RecordedRequest;
using wnet_test::ScriptedResponse;

// A session that serves a form's contents from memory: the part of the handle starts where the
// test says.
class ByteSession : public commuter::commuter_curlsession {
 public:
  // Sink and request are null because no engine runs this session: the tests perform the easy
  // handle themselves.
  explicit ByteSession(std::string bytes)
      : commuter_curlsession(1, nullptr,
                             commuter::commuter_session_attr_t(L"bytes", commuter::kKindUpload, L"",
                                                               commuter::kSessionNoEngineProxy, 0),
                             nullptr),
        bytes_(std::move(bytes)) {
    class_code_ = commuter::kClassUpload;
  }
  // Returns 0 once position reaches end, which libcurl takes as the end of the data.
  size_t on_read(commuter_curlhandle* /*handle*/, char* buffer, size_t length) override {
    ++reads;
    // With end at 80 and position at 70, at most 10 bytes are copied; at position 80 the
    // difference is 0.
    const size_t n = std::min(length, std::min(end, bytes_.size()) - std::min(position, end));
    std::memcpy(buffer, bytes_.data() + position, n);
    position += n;
    return n;
  }
  // Offsets count from the start of the part, not of the file: a rewind to 0 with start at 40 sets
  // position to 40. Other origins and negative offsets fail the seek, so position stays as it was.
  int on_seek(commuter_curlhandle* /*handle*/, curl_off_t offset, int origin) override {
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_FAIL;
    position = start + static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
  size_t start = 0;  // where the handle's part begins
  size_t end = 0;    // and ends
  // An index into all the bytes, not into the part.
  size_t position = 0;
  // Counts read callbacks, so a test can tell that a body was not streamed in full.
  int reads = 0;

 private:
  std::string bytes_;
};

// One handle of a byte session on an easy handle the test owns.
class Builders : public ::testing::Test {
 protected:
  // The session's 100 bytes come from the same size and seed as Bytes() uses, so the two must
  // change together. The handle is attached without the flags for an engine-owned easy handle;
  // easy_ stays the fixture's to clean up.
  Builders() : easy_(curl_easy_init()), session_(Pattern(100, 3)) {
    handle_ = new commuter_curlhandle(easy_);
    session_.attach(handle_, 0, 0);
    handle_->install_callbacks(0);
    upload_.file_name = L"f.bin";
    upload_.form_field_name = "source";
    upload_.content_type = "application/octet-stream";
    upload_.user_jid = L"u";
    upload_.share_jid = L"s";
    upload_.guid = L"g";
  }
  // Detaching comes first, while the easy handle is still valid; the cleanup then ends its use
  // before list_ is freed.
  ~Builders() override {
    session_.detach(0);
    curl_easy_cleanup(easy_);
    curl_slist_free_all(list_);
  }
  // Sends what the handle was built for from `start`; the request the server got.
  RecordedRequest Send(size_t start = 0, size_t length = 100) {
    // Both are set, since reading may begin without a seek. For the part at 40 with 40 bytes the
    // session serves indices 40 to 79.
    session_.start = session_.position = start;
    session_.end = start + length;
    // Taken before the transfer, so that waiting for one more request makes back() this request
    // and not the one before. It relies on one request at a time.
    const size_t before = server_.RequestCount();
    EXPECT_EQ(curl_easy_perform(easy_), CURLE_OK);
    EXPECT_TRUE(server_.WaitForRequests(before + 1, std::chrono::seconds(5)));
    return server_.Requests().back();
  }
  std::string Url(const std::string& target) { return server_.Url(target); }
  // Builds the pattern anew instead of asking the session, so a wrong range or a damaged byte
  // shows in the comparison.
  std::string Bytes(size_t from, size_t count) { return Pattern(100, 3).substr(from, count); }

  // Declared first, so it is up before the other members are built and goes down after them.
  LoopbackHttpServer server_;
  CURL* easy_;
  ByteSession session_;
  commuter_curlhandle* handle_;
  // Shared by the steps of one test, which may change it; gtest builds a new fixture for each
  // test, so changes do not carry over.
  commuter_mlpupld_attr_t upload_;
  // Has one line from the start, so a test that appends to it keeps the same head.
  curl_slist* list_ = curl_slist_append(nullptr, "X-Caller: kept");
};

// A multipart field of a recorded body: its headers and contents.
struct Field {
  // The raw header lines, without the blank line that ends them.
  std::string head;
  std::string contents;
};
// Splits a multipart body at its boundary. A missing boundary gives no fields, and a malformed
// field ends the walk quietly, so callers check the count before they index.
std::vector<Field> Fields(const RecordedRequest& request) {
  std::vector<Field> fields;
  const std::string type = request.Header("Content-Type");
  const size_t at = type.find("boundary=");
  if (at == std::string::npos) return fields;
  // Everything after "boundary=" (9 characters) is taken, so the boundary must be the last
  // parameter and unquoted. In the body each delimiter has two more dashes in front.
  const std::string boundary = "--" + type.substr(at + 9);
  size_t pos = request.body.find(boundary);
  while (pos != std::string::npos) {
    pos += boundary.size();
    // Two dashes right after a delimiter mark the closing one.
    if (request.body.compare(pos, 2, "--") == 0) break;
    const size_t head_end = request.body.find("\r\n\r\n", pos);
    // When head_end is npos this search finds nothing either, and the check below catches both.
    const size_t next = request.body.find("\r\n" + boundary, head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    // The 2 skips the line break after the delimiter, the 4 the blank line after the headers. The
    // line break before the next delimiter belongs to that delimiter, so it is not counted as
    // contents.
    fields.push_back({request.body.substr(pos + 2, head_end - pos - 2), request.body.substr(head_end + 4, next - head_end - 4)});
    // Steps over the line break only, so pos is at the delimiter again, as the top of the loop
    // expects.
    pos = next + 2;
  }
  return fields;
}

// Seven requests go out on one handle with no reset between them, so each builder must undo what
// the one before left: method, body, form and headers. The order of the steps is therefore part of
// the test.
TEST_F(Builders, EachRequestSetsItsOwnMethodBodyAndHeaders) {
  server_.SetDefaultResponse(ScriptedResponse::Text(200, "{}"));
  // The JSON requests must send this type, while the multipart parts built from the same list must
  // not.
  list_ = curl_slist_append(list_, "Content-Type: application/json");
  struct Step {
    const char* name;
    std::function<int()> build;
    const char* method;
    std::function<void(const RecordedRequest&)> check;
    // The stretch the session serves for this step; the part steps set it to match the length and
    // offset they give the builder.
    size_t start = 0;
    size_t length = 100;
  };
  const std::vector<Step> steps = {
      {"part_with_path",
       [&] { return handle_->set_part_request(Url("/upload/parts?uploadid=u1"), 100, 1, 40, 40, "/p", "m", upload_, list_); },
       "PUT",
       [&](const RecordedRequest& r) {
         EXPECT_EQ(r.target, "/upload/parts?uploadid=u1");
         // The part's length, not the file's 100. The numbers passed are file size, part index
         // from 0, part length and offset.
         EXPECT_EQ(r.Header("Vorl-File-Size"), "40");
         EXPECT_EQ(r.Header("Vorl-File-Path"), "/p");
         EXPECT_EQ(r.Header("X-Caller"), "kept");
         EXPECT_FALSE(r.HasHeader("Expect")) << "the body goes out at once";
         const std::vector<Field> fields = Fields(r);
         // With a path given, the contents are the only field: the metadata "m" is not sent as
         // one.
         ASSERT_EQ(fields.size(), 1u);
         EXPECT_NE(fields[0].head.find("name=\"partContent\"; filename=\"f.bin\""), std::string::npos) << fields[0].head;
         EXPECT_EQ(fields[0].contents, Bytes(40, 40));
       },
       40,
       40},
      {"init",
       [&] { return handle_->set_init_request(Url("/upload/init"), 100, "d1", upload_, list_); },
       "POST",
       [&](const RecordedRequest& r) {
         // Compared as one string, which works because JsonCpp writes an object's members sorted
         // by name.
         EXPECT_EQ(r.body,
                   R"({"channelType":0,"contentType":"application/octet-stream","digest":"d1","fileName":"f.bin","guid":"g","length":100,"shareJid":"s","userJid":"u"})");
         EXPECT_EQ(r.Header("Content-Type"), "application/json");
         // The part request before this one set the header on the same handle, and it must not
         // linger.
         EXPECT_FALSE(r.HasHeader("Vorl-File-Size"));
       }},
      {"numbered_part",
       [&] { return handle_->set_part_request(Url("/upload/parts?uploadid=u1"), 100, 2, 20, 80, "", "meta", upload_, list_); },
       "PUT",
       [&](const RecordedRequest& r) {
         EXPECT_EQ(r.Header("Vorl-File-Size"), "20");
         EXPECT_FALSE(r.HasHeader("Vorl-File-Path"));
         const std::vector<Field> fields = Fields(r);
         // Without a path the part is described in the form itself: number, metadata, then
         // contents, in this order.
         ASSERT_EQ(fields.size(), 3u);
         EXPECT_NE(fields[0].head.find("name=\"partnumber\""), std::string::npos);
         // The index 2 passed in counts from 0, the number sent counts from 1.
         EXPECT_EQ(fields[0].contents, "3");
         EXPECT_NE(fields[1].head.find("name=\"metadata\""), std::string::npos);
         EXPECT_EQ(fields[1].contents, "meta");
         EXPECT_EQ(fields[2].contents, Bytes(80, 20));
       },
       80,
       20},
      {"complete",
       [&] {
         // Keys are strings and sort as such, so "10" comes before "2" in the expected body,
         // whatever order they are added in.
         Json::Value etags(Json::objectValue);
         etags["1"] = "a";
         etags["10"] = "c";
         etags["2"] = "b";
         return handle_->set_complete_request(Url("/upload/complete?uploadid=u1"), "meta", etags, list_);
       },
       "POST",
       [&](const RecordedRequest& r) {
         EXPECT_EQ(r.body, R"({"etags":{"1":"a","10":"c","2":"b"},"metadata":"meta"})");
         EXPECT_EQ(r.Header("Content-Type"), "application/json");
       }},
      {"form",
       [&] {
         // The list goes in by address because the builder may change it. It is freed before the
         // request is sent, so a handle that still pointed into it would read freed memory.
         curl_slist* request_list = curl_slist_append(nullptr, "X-Caller: kept");
         const int code = handle_->set_form_upload(100, "", upload_, &request_list);
         curl_slist_free_all(request_list);  // the handle keeps its own copy
         return code;
       },
       "POST",
       [&](const RecordedRequest& r) {
         // set_form_upload takes no URL, so the target is still the one the complete step set.
         EXPECT_EQ(r.target, "/upload/complete?uploadid=u1") << "the URL stays the handle's";
         EXPECT_EQ(r.Header("X-Caller"), "kept");
         EXPECT_FALSE(r.HasHeader("Expect"));
         const std::vector<Field> fields = Fields(r);
         ASSERT_EQ(fields.size(), 1u);
         EXPECT_NE(fields[0].head.find("name=\"source\"; filename=\"f.bin\""), std::string::npos);
         EXPECT_NE(fields[0].head.find("Content-Type: application/octet-stream"), std::string::npos);
         EXPECT_EQ(fields[0].contents, Bytes(0, 100));
       }},
      {"third_complete",
       [&] { return handle_->set_third_complete_request(Url("/third/upload/complete?partCount=3"), list_); },
       "POST",
       [&](const RecordedRequest& r) {
         // The form of the step before must be gone; an empty POST still states its length of 0.
         EXPECT_TRUE(r.body.empty());
         EXPECT_EQ(r.Header("Content-Length"), "0");
       }},
      {"third_part",
       [&] {
         // Set when the step runs and not earlier, since the init step expects channelType 0. With
         // 64 the part is placed by a Content-Range line, and the path passed in is not sent.
         upload_.channel_type = 64;
         return handle_->set_part_request(Url("/third/upload/parts"), 100, 0, 40, 0, "/p", "", upload_, list_);
       },
       "PUT",
       [&](const RecordedRequest& r) {
         // The last position is inclusive: offset 0 and 40 bytes end at 39.
         EXPECT_EQ(r.Header("Content-Range"), "bytes 0-39/100");
         // With the JSON type from list_ the boundary would be missing, and the body could not be
         // split into fields.
         EXPECT_EQ(r.Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u) << "not the list's type";
         EXPECT_FALSE(r.HasHeader("Vorl-File-Size"));
         EXPECT_FALSE(r.HasHeader("Vorl-File-Path"));
         const std::vector<Field> fields = Fields(r);
         ASSERT_EQ(fields.size(), 1u);
         EXPECT_EQ(fields[0].contents, Bytes(0, 40));
       },
       0,
       40},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // An assertion, so a step whose builder refused is not sent with the settings of the step
    // before.
    ASSERT_EQ(step.build(), 0);
    const RecordedRequest request = Send(step.start, step.length);
    EXPECT_EQ(request.method, step.method);
    step.check(request);
  }
  // The caller's list is never the one on the wire: it still holds only what the caller put there.
  EXPECT_STREQ(list_->data, "X-Caller: kept");
  // Exactly two lines: the caller's own and the type added at the top of this test.
  ASSERT_NE(list_->next, nullptr);
  EXPECT_EQ(list_->next->next, nullptr);
}

// Nothing is sent here. Each call must return kCommuterBadState and leave the URL as set below, so
// a refused builder has to check its input before it touches the handle's URL.
TEST_F(Builders, RefuseMissingOrOutOfFileInputsAndChangeNothing) {
  handle_->set_url(Url("/before"));
  Json::Value etags(Json::objectValue);
  etags["1"] = "a";
  commuter_mlpupld_attr_t third = upload_;
  // A copy, so the other cases keep the default channel of upload_.
  third.channel_type = 66;
  struct Refused {
    const char* name;
    std::function<int()> build;
  };
  // For the file of 100 bytes, offset 100 leaves nothing to send, and 10 bytes from 95 would end
  // at 105. A part with neither path nor metadata is refused too, as are empty URLs, zero sizes
  // and a complete request without etags.
  const std::vector<Refused> cases = {
      {"third_part_at_the_end", [&] { return handle_->set_part_request(Url("/p"), 100, 0, 10, 100, "", "", third, list_); }},
      {"third_part_past_the_end", [&] { return handle_->set_part_request(Url("/p"), 100, 0, 10, 95, "", "", third, list_); }},
      {"part_of_nothing", [&] { return handle_->set_part_request(Url("/p"), 100, 0, 0, 0, "/p", "m", upload_, list_); }},
      {"part_of_an_empty_file", [&] { return handle_->set_part_request(Url("/p"), 0, 0, 10, 0, "/p", "m", upload_, list_); }},
      {"numbered_part_without_metadata",
       [&] { return handle_->set_part_request(Url("/p"), 100, 0, 10, 0, "", "", upload_, list_); }},
      {"part_without_url", [&] { return handle_->set_part_request("", 100, 0, 10, 0, "/p", "m", upload_, list_); }},
      {"init_without_url", [&] { return handle_->set_init_request("", 100, "", upload_, list_); }},
      {"init_of_nothing", [&] { return handle_->set_init_request(Url("/i"), 0, "", upload_, list_); }},
      {"form_of_nothing", [&] { return handle_->set_form_upload(0, "d", upload_, &list_); }},
      {"complete_without_metadata", [&] { return handle_->set_complete_request(Url("/c"), "", etags, list_); }},
      {"complete_without_etags",
       [&] { return handle_->set_complete_request(Url("/c"), "m", Json::Value(Json::objectValue), list_); }},
      {"third_complete_without_url", [&] { return handle_->set_third_complete_request("", list_); }},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.build(), commuter::kCommuterBadState);
    // Checked after every case, so the trace names the first builder that changed the URL.
    EXPECT_EQ(handle_->url(), Url("/before"));
  }
}

// Only a digest makes the builder edit the caller's list. A size or digest line already there is
// replaced where it stands, its name matched in any case; a missing one goes to the end.
TEST_F(Builders, AFormWithADigestSetsTheSizeOnceAndTheDigestAtTheEndOfTheCallersList) {
  server_.SetDefaultResponse(ScriptedResponse::Text(200, "{}"));
  struct FormCase {
    const char* name;
    std::vector<std::string> before;
    std::string digest;
    std::vector<std::string> after;
  };
  // In the last row the digest keeps its second place with the new value, and the size, which was
  // absent, follows it.
  const std::vector<FormCase> cases = {
      {"no_digest_no_change", {"X-Caller: kept", "vorl-file-size: 1"}, "", {"X-Caller: kept", "vorl-file-size: 1"}},
      {"size_replaced_in_place",
       {"vorl-file-size: 1", "X-Caller: kept"},
       "abc",
       {"Vorl-File-Size: 100", "X-Caller: kept", "Vorl-File-SHA256: abc"}},
      {"digest_replaced_not_added",
       {"X-Caller: kept", "Vorl-File-SHA256: old"},
       "abc",
       {"X-Caller: kept", "Vorl-File-SHA256: abc", "Vorl-File-Size: 100"}},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays the test's list although the builder edits it: the head may be a new one afterwards,
    // and the test frees it once the request is through.
    curl_slist* list = nullptr;
    for (const std::string& line : c.before) list = curl_slist_append(list, line.c_str());
    handle_->set_url(Url("/form"));
    ASSERT_EQ(handle_->set_form_upload(100, c.digest, upload_, &list), 0);
    std::vector<std::string> lines;
    for (curl_slist* at = list; at != nullptr; at = at->next) lines.push_back(at->data);
    EXPECT_EQ(lines, c.after);
    const RecordedRequest request = Send();
    // In the row without a digest this expects an empty value, so no digest may reach the server.
    EXPECT_EQ(request.Header("Vorl-File-SHA256"), c.digest);
    EXPECT_EQ(Fields(request).at(0).contents, Bytes(0, 100));
    curl_slist_free_all(list);
  }
}

// Members of the caller's JSON are kept unless the protocol has one of the same name: "extra"
// stays, while the text "x" for length becomes the number 100. A value that is not an object is
// dropped whole, and an empty digest adds no member.
TEST_F(Builders, TheInitBodyKeepsTheCallersMembersUnderTheProtocolsOwn) {
  server_.SetDefaultResponse(ScriptedResponse::Text(200, "{}"));
  struct InitCase {
    const char* name;
    std::string json;  // the attributes' value, as JSON text ("" for null)
    std::string body;
  };
  const std::vector<InitCase> cases = {
      {"null", "",
       R"({"channelType":0,"contentType":"application/octet-stream","fileName":"f.bin","guid":"g","length":100,"shareJid":"s","userJid":"u"})"},
      {"members_kept_and_overwritten", R"({"extra":{"a":1},"length":"x","fileName":"old"})",
       R"({"channelType":0,"contentType":"application/octet-stream","extra":{"a":1},"fileName":"f.bin","guid":"g","length":100,"shareJid":"s","userJid":"u"})"},
      {"not_an_object", R"([1,2])",
       R"({"channelType":0,"contentType":"application/octet-stream","fileName":"f.bin","guid":"g","length":100,"shareJid":"s","userJid":"u"})"},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, so JSON parsed for one row does not reach the next.
    commuter_mlpupld_attr_t upload = upload_;
    if (!c.json.empty()) {
      Json::CharReaderBuilder builder;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      std::string errors;
      ASSERT_TRUE(reader->parse(c.json.data(), c.json.data() + c.json.size(), &upload.json, &errors));
    }
    // A null header list is valid input here.
    ASSERT_EQ(handle_->set_init_request(Url("/upload/init"), 100, "", upload, nullptr), 0);
    EXPECT_EQ(Send().body, c.body);
  }
}

TEST_F(Builders, AFormOfMoreThanTwoGibibytesIsAnnouncedWhole) {
  wnet_test::RawSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  // An error status with "Connection: close" lets the transfer end early, so the three gibibytes
  // need not cross the socket.
  wnet_test::RawReply refuse =
      wnet_test::RawReply::Hold("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  refuse.Immediately();
  peer.SetReply(refuse);
  // 3221225472, above the 2147483647 a signed 32-bit number can hold; the shift is done in 64 bits
  // for the same reason.
  constexpr int64_t kSize = int64_t{3} << 30;
  curl_slist* list = nullptr;
  handle_->set_url(peer.BaseUrl() + "/big");
  // The announced size comes from this argument alone, since the session holds only 100 bytes.
  ASSERT_EQ(handle_->set_form_upload(kSize, "abc", upload_, &list), 0);
  (void)curl_easy_perform(easy_);
  // The head may arrive in pieces, so this waits for the blank line that ends it before anything
  // is searched.
  ASSERT_TRUE(peer.WaitForConnectionBytes(
      0, [](const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; }, std::chrono::seconds(5)));
  const std::string head = peer.Connections().at(0);
  EXPECT_NE(head.find("Vorl-File-Size: 3221225472\r\n"), std::string::npos) << head;
  const size_t at = head.find("Content-Length: ");
  ASSERT_NE(at, std::string::npos) << head;
  // Greater and not equal, because the length also counts the form's delimiters and field headers.
  // The 16 skips "Content-Length: ", and stoll stops at the line break.
  EXPECT_GT(std::stoll(head.substr(at + 16)), kSize);
  EXPECT_LT(session_.reads, 100) << "nothing like the whole file was read";
  curl_slist_free_all(list);
}

}  // namespace
}  // namespace commuter_test
