// What a built request puts on the wire, byte for byte (a raw loopback peer records it): headers
// in the order added, cookies with the session key, gzip JSON bodies, multipart forms of posted
// files with their size and SHA-256 headers, key values and fields streamed from an upload client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "curl_request_test_util.h"
#include "raw_socket_peer.h"
#include "test_folder.h"
#include "veklib/utf8.h"
#include "wNet/filexfer/upload_request_client.h"
#include "wNet/request/helpers/user_agent.h"
#include "wnetutils/gzip.h"

namespace wnet_request_test {
namespace {

using QV_webservice::httprequest::RequestVerb_Post;
using wnet_test::RawReply;
using wnet_test::RawSocketPeer;
using wnet_test::TestFolder;

// Builds requests, sends them synchronously to a loopback peer that records the raw bytes, and
// checks the recording against literal expected text. A typical test sets the peer's canned reply
// first, builds a TestRequest on the peer's URL, calls Send, and then cuts the first recorded
// request into head and body with SplitRequest. Tests that pass secrets also search the whole
// in-memory log for them. Others look at the reply side, reading cookies and headers back from the
// request, or at URL encoding, which sends nothing.
constexpr auto kWait = std::chrono::seconds(10);

// Gives the expected digest straight from OpenSSL, independent of the request code under test.
// Each byte becomes two lowercase digits, high half first: 0xA7 gives 10 and 7, so "a7".
std::string HexSha256(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xF]);
  }
  return hex;
}

// The head of a recorded request (up to the blank line) and its body.
void SplitRequest(const std::string& raw, std::string& head, std::string& body) {
  const size_t end = raw.find("\r\n\r\n");
  // A failed ASSERT leaves only this helper, so the caller goes on with an empty head and body.
  // The macro needs a void function, which is why the results come back through references.
  ASSERT_NE(end, std::string::npos);
  // The head keeps the line end of its last header, so a search for "\r\nName: value\r\n" matches
  // that header too. The body starts after all four bytes of the separator.
  head = raw.substr(0, end + 2);
  body = raw.substr(end + 4);
}

// Folds both outcomes into one number: the HTTP status if the transfer succeeded, otherwise -1, so
// comparing with 200 also catches a transfer that failed.
int Send(TestRequest& t) {
  int status = 0;
  const int ok = t.request.SyncEmitRequest(status);
  return ok == 1 ? status : -1;
}

TEST(CurlBuilding, JsonGzipPostWithHeadersCookiesAndSessionKeyGoesOutAsBuilt) {
  RawSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.SetReply(RawReply::Close("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  TestRequest t(peer.BaseUrl() + "/p?x=1", RequestVerb_Post);
  EXPECT_EQ(t.request.AddHeader(L"X-First: 1", L"X-First", L"1"), 1);
  EXPECT_EQ(t.request.AddHeader(L"QX-CID: abc", L"QX-CID", L"abc"), 1);
  // The call reports 1 although the second value is dropped: the first "abc" is what goes out, so
  // the return value doesn't tell a caller that the header was already there.
  EXPECT_EQ(t.request.AddHeader(L"QX-CID: other", L"QX-CID", L"other"), 1);  // kept once
  EXPECT_EQ(t.request.AddHeader(L"X-Second: 2", L"X-Second", L"2"), 1);
  // A line break inside a header would start a second header on the wire, so the line is refused
  // with 0, and the expected head below holds neither X-Bad nor Injected.
  EXPECT_EQ(t.request.AddHeader(L"X-Bad: 1\r\nInjected: yes", L"X-Bad", L"1"), 0);
  EXPECT_EQ(t.request.AddCookie(L"wak", Vek::CSensitiveStringT<char>(std::string_view("cookie-a"))), 1);
  // Takes the plain key and the cookie value separately. Only the cookie value may show up in the
  // request; the exact head and the unpacked body below leave no room for the plain key.
  t.request.AttachSessionKey(Vek::CSensitiveStringT<char>(std::string_view("the-plain-key")),
                             Vek::CSensitiveStringT<char>(std::string_view("sess%2Bvalue%2Cv2")));
  // The name is found regardless of case: the cookie goes out as QX-SESS-KEY.
  EXPECT_EQ(t.request.CookieFind("qx-sess-key"), 1);
  const std::string json = "{\"name\":\"value\",\"list\":[1,2,3]}";
  ASSERT_EQ(t.request.AddPostContent(const_cast<char*>(json.data()), static_cast<unsigned>(json.size()), 1,
                                     CQVCUrlRequest::EncodedType_Json, CQVCUrlRequest::ContentEncoding_Gzip),
            1);
  ASSERT_EQ(Send(t), 200) << t.request.GetCurlErrorMessage();
  ASSERT_EQ(peer.Requests().size(), 1u);
  std::string head, body;
  SplitRequest(peer.Requests()[0], head, body);

  const std::string userAgent = QV_webservice::CQXUserAgentUtil().GetDefaultUserAgent(std::string());
  // The session cookie comes before "wak" although it was attached later, and the added headers
  // follow in the order of their AddHeader calls. Content-Length counts the compressed bytes, so
  // it is taken from the received body and not from the JSON text.
  const std::string expectedHead = "POST /p?x=1 HTTP/1.1\r\n"
                                   "Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"
                                   "User-Agent: " + userAgent + "\r\n"
                                   "Accept: */*\r\n"
                                   "Cookie: QX-SESS-KEY=sess%2Bvalue%2Cv2;wak=cookie-a;\r\n"
                                   "X-First: 1\r\n"
                                   "QX-CID: abc\r\n"
                                   "X-Second: 2\r\n"
                                   "Content-Type: application/json;charset=UTF-8\r\n"
                                   "Content-Encoding: gzip\r\n"
                                   "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Comparing the whole head makes an extra, missing or moved header fail, which separate searches
  // would not notice.
  EXPECT_EQ(head, expectedHead);
  EXPECT_EQ(head.find("Expect"), std::string::npos);
  std::string plain;
  // The compressed bytes may differ between zlib builds, so the body is unpacked and compared as
  // JSON text.
  ASSERT_EQ(wnetutils::GzipDecompress(body, 1 << 20, plain), wnetutils::GzipStatus::kOk);
  EXPECT_EQ(plain, json);
  // Neither the session key nor its cookie value reaches the log.
  const std::string log = WholeMemoryLog();
  EXPECT_EQ(log.find("the-plain-key"), std::string::npos);
  EXPECT_EQ(log.find("sess%2Bvalue"), std::string::npos);
  EXPECT_EQ(log.find("cookie-a"), std::string::npos);
}

TEST(CurlBuilding, PostedFileItemsCarryTheirSizeAndSha256) {
  TestFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string path = folder.File("data.bin");
  std::string content(70000, '\0');
  // 31 is odd, so the pattern runs through all 256 byte values before it repeats, including null
  // (i = 231 gives 7168, which is 28 * 256), carriage return and line feed. Code that treated the
  // file as text would damage it.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  // The temporary stream closes at the end of this statement, so the data is in the file before
  // the request reads it.
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

  RawSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.SetReply(RawReply::Close("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  TestRequest t(peer.BaseUrl() + "/upload", RequestVerb_Post);
  ASSERT_EQ(t.request.AddPostFile(L"upload", Vek::Utf8ToWide(path), L"application/octet-stream"), 1);
  ASSERT_EQ(t.request.AddPostKeyValue(L"note", L"hello"), 1);
  ASSERT_EQ(t.request.AddPostKeyValueSensitive(
                L"pin", Vek::CSensitiveStringT<wchar_t>(std::wstring_view(L"secret-pin-4711"))),
            1);
  // Form names are looked up without regard to case: the field was added as "note".
  EXPECT_EQ(t.request.FormKeyFind("NOTE"), 1);
  // An item without a field name is refused, and the request can still be sent with the items
  // added before it.
  EXPECT_EQ(t.request.AddPostFile(L"", Vek::Utf8ToWide(path), L"text/plain"), 0);
  ASSERT_EQ(Send(t), 200) << t.request.GetCurlErrorMessage();
  ASSERT_EQ(peer.Requests().size(), 1u);
  std::string head, body;
  SplitRequest(peer.Requests()[0], head, body);
  // Both headers describe the file itself, not the multipart body around it, which is longer than
  // 70000 bytes.
  EXPECT_NE(head.find("\r\nVorl-File-Size: 70000\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nVorl-File-SHA256: " + HexSha256(content) + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: multipart/form-data; boundary="), std::string::npos);
  EXPECT_EQ(head.find("Expect"), std::string::npos);
  // The expected part is joined as std::string because the content holds null bytes, at which a C
  // string would end.
  EXPECT_NE(body.find("Content-Disposition: form-data; name=\"upload\"; filename=\"data.bin\"\r\n"
                      "Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n"),
            std::string::npos);
  EXPECT_NE(body.find("Content-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"), std::string::npos);
  EXPECT_NE(body.find("Content-Disposition: form-data; name=\"pin\"\r\n\r\nsecret-pin-4711\r\n"), std::string::npos);
  EXPECT_EQ(WholeMemoryLog().find("secret-pin-4711"), std::string::npos);  // form values never reach the log
}

// Serves a string from memory as the body source of an upload. ReadBody moves position_ forward
// and SeekBody sets it; position_ never passes the end of data_, so the subtraction in ReadBody
// can't wrap around.
class MemoryUploadClient : public wXfer::UploadRequestClient {
 public:
  explicit MemoryUploadClient(std::string data) : data_(std::move(data)) {}
  void OnResponse(QV_webservice::httprequest::IHttpRequest*, const std::shared_ptr<wXfer::UploadResponseEntity>&) override {}
  void Detach() override {}
  bool WantsResponseHeaders() override { return false; }
  bool IsPartRequest() override { return false; }
  // Copies what fits and returns 0 once the data is used up. With a 16384-byte buffer, 200000
  // bytes take twelve full reads, one of 3392 bytes, and then a 0.
  size_t ReadBody(char* buffer, size_t length) override {
    const size_t take = std::min(length, data_.size() - position_);
    std::memcpy(buffer, data_.data() + position_, take);
    position_ += take;
    return take;
  }
  // Accepts only absolute offsets within the data and leaves the position alone when it refuses.
  // An offset equal to the size is allowed; the next read then returns 0.
  bool SeekBody(int64_t offset, int origin) override {
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > data_.size()) return false;
    position_ = static_cast<size_t>(offset);
    return true;
  }
  int OnUploadProgress(int64_t, int64_t) override { return 0; }

 private:
  std::string data_;
  size_t position_ = 0;
};

TEST(CurlBuilding, MultipartFieldsStreamTheirFileFromTheUploadClient) {
  RawSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.SetReply(RawReply::Close("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  std::string streamed(200000, 'z');
  // Puts a varying letter at every 97th byte: 'a' at 0, 't' at 97 (97 % 26 = 19), 'm' at 194. In a
  // run of equal bytes a lost, repeated or swapped block could go unnoticed; the letters make it
  // show.
  for (size_t i = 0; i < streamed.size(); i += 97) streamed[i] = static_cast<char>('a' + i % 26);
  TestRequest t(peer.BaseUrl() + "/form", RequestVerb_Post);
  t.request.setResUploaderClient(std::make_shared<MemoryUploadClient>(streamed));
  t.request.BeginMultipartForm();
  t.request.AddMultipartTextField("meta", "{\"kind\":\"photo\"}");
  // The form gets only the names, the type and the size here; the bytes are pulled from the upload
  // client set above. The size must match what the client delivers, because it is announced before
  // the data is read.
  t.request.AddMultipartFileStream("file", "photo.jpg", "image/jpeg", static_cast<int64_t>(streamed.size()));
  ASSERT_EQ(Send(t), 200) << t.request.GetCurlErrorMessage();
  ASSERT_EQ(peer.Requests().size(), 1u);
  std::string head, body;
  SplitRequest(peer.Requests()[0], head, body);
  EXPECT_EQ(head.find("Expect"), std::string::npos);
  const size_t meta = body.find("Content-Disposition: form-data; name=\"meta\"\r\n\r\n{\"kind\":\"photo\"}\r\n");
  const size_t file = body.find("Content-Disposition: form-data; name=\"file\"; filename=\"photo.jpg\"\r\n"
                                "Content-Type: image/jpeg\r\n\r\n" + streamed + "\r\n");
  EXPECT_NE(meta, std::string::npos);
  ASSERT_NE(file, std::string::npos);
  EXPECT_LT(meta, file);  // fields in the order added
}

TEST(CurlBuilding, ParseCookiesReadsTheRequestedCookiesOnly) {
  RawSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.SetReply(RawReply::Close("HTTP/1.1 200 OK\r\n"
                                "Set-Cookie: sid=abc123; Path=/app; Domain=example.test; Secure; HttpOnly; "
                                "Expires=Wed, 21 Oct 2026 07:28:00 GMT\r\n"
                                "Set-Cookie: SID2=upper; Path=/\r\n"
                                "Set-Cookie: other=1\r\n"
                                "Content-Length: 0\r\n\r\n"));
  TestRequest t(peer.BaseUrl() + "/c");
  // Asked for before sending, so that the reply's headers are kept for ParseCookies.
  t.request.SetAsNeedParseResponseHead();
  ASSERT_EQ(Send(t), 200);
  std::map<Vek::CStringT<char>, CQVCUrlRequest::CookieItem_s> cookies;
  // The result is 1 although just one of the two requested names is found, so a caller has to look
  // in the map for each name. "other" was received but not requested and stays out.
  EXPECT_EQ(t.request.ParseCookies({"sid", "sid2"}, cookies), 1);
  ASSERT_EQ(cookies.size(), 1u);  // "SID2" differs in case from "sid2"
  const auto& sid = cookies.at("sid");
  EXPECT_EQ(sid.value.str(), "abc123");
  EXPECT_EQ(sid.path.str(), "/app");
  EXPECT_EQ(sid.domain.str(), "example.test");
  EXPECT_EQ(sid.secure, 1);
  EXPECT_EQ(sid.http_only, 1);
  // Seconds since the Unix epoch in UTC: midnight of that day is 1792540800, and 07:28:00 adds
  // 26880.
  EXPECT_EQ(sid.expires, 1792567680);
}

TEST(CurlBuilding, AccessTokenAndUpdatedHeadersReplaceTheirLine) {
  RawSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.SetReply(RawReply::Close("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  TestRequest t(peer.BaseUrl() + "/t");
  t.request.SetAccessToken(Vek::CSensitiveStringT<wchar_t>(std::wstring_view(L"first-token")));
  t.request.SetAccessToken(Vek::CSensitiveStringT<wchar_t>(std::wstring_view(L"second-token")));
  t.request.SetAccessToken(Vek::CSensitiveStringT<wchar_t>());  // changes nothing
  ASSERT_EQ(t.request.AddHeader(L"X-Mode: a", L"X-Mode", L"a"), 1);
  // The line is replaced where it stands, so X-Mode stays between Authorization and the appended
  // X-New.
  EXPECT_EQ(t.request.UpdateHeader(L"X-Mode: b", L"X-Mode", L"b"), 1);
  EXPECT_EQ(t.request.UpdateHeader(L"X-New: c", L"X-New", L"c"), 1);  // appended
  EXPECT_EQ(t.request.HeaderFind("X-Mode: b"), 1);
  ASSERT_EQ(Send(t), 200);
  std::string head, body;
  SplitRequest(peer.Requests()[0], head, body);
  EXPECT_EQ(head.find("first-token"), std::string::npos);
  // The three lines are searched as one block, which checks their order and that nothing stands
  // between them.
  EXPECT_NE(head.find("\r\nAuthorization: Bearer second-token\r\nX-Mode: b\r\nX-New: c\r\n"), std::string::npos)
      << head;
  EXPECT_EQ(WholeMemoryLog().find("second-token"), std::string::npos);
}

struct PostedFilesCase {
  const char* name;
  std::vector<std::string> files;
  std::string postedName;  // file name of the one form part "file"
};

// GoogleTest finds this overload by the argument's namespace and prints the case name in failure
// messages instead of the struct's raw bytes.
void PrintTo(const PostedFilesCase& c, std::ostream* os) { *os << c.name; }

class PostedFiles : public ::testing::TestWithParam<PostedFilesCase> {};

// Each case posts its files without a field name and expects them in a single part called "file",
// whose file name shows whether they were zipped.
TEST_P(PostedFiles, OneImageOrArchiveGoesAsIsOthersAreZipped) {
  const PostedFilesCase& c = GetParam();
  TestFolder folder;
  ASSERT_TRUE(folder.ok());
  RawSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.SetReply(RawReply::Close("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  TestRequest t(peer.BaseUrl() + "/files", RequestVerb_Post);
  for (const std::string& name : c.files) {
    // The unnamed stream is closed at the end of the statement, so the file is complete before it
    // is posted.
    std::ofstream(folder.File(name), std::ios::binary) << "content of " << name;
    t.request.AddPostFile(Vek::Utf8ToWide(folder.File(name)));
  }
  ASSERT_EQ(Send(t), 200) << t.request.GetCurlErrorMessage();
  std::string head, body;
  SplitRequest(peer.Requests()[0], head, body);
  EXPECT_NE(body.find("Content-Disposition: form-data; name=\"file\"; filename=\"" + c.postedName + "\""),
            std::string::npos)
      << body.substr(0, 300);
  EXPECT_EQ(head.find("Expect"), std::string::npos);
}

// The extension decides regardless of case, so "shot.PNG" goes unchanged. Two files are zipped
// even if one is an image, and the archive is named after the first: "a.png" and "b.txt" become
// "a.png.zip".
INSTANTIATE_TEST_SUITE_P(Cases, PostedFiles,
                         ::testing::Values(PostedFilesCase{"OnePng", {"shot.PNG"}, "shot.PNG"},
                                           PostedFilesCase{"OneGz", {"logs.gz"}, "logs.gz"},
                                           PostedFilesCase{"OneText", {"a.txt"}, "a.txt.zip"},
                                           PostedFilesCase{"TwoFiles", {"a.png", "b.txt"}, "a.png.zip"}),
                         [](const ::testing::TestParamInfo<PostedFilesCase>& info) {
                           // The name becomes part of the test's name, where GoogleTest accepts
                           // only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// A post file that is missing, unreadable, a folder or a FIFO (standing for a device such as
// "/dev/zero") fails the request before anything is sent, with libcurl's read error (26); it is
// never sent as an empty part or an empty POST reported as a success. Each row is one kind of
// file, posted each way a request takes files: as a form item, as the one file of the form (an
// image goes as it is) and zipped.
TEST(CurlBuilding, APostFileThatCannotBeReadFailsTheRequest) {
  enum class Kind { kMissing, kUnreadable, kFolder, kFifo };
  enum class Way { kItem, kAsIs, kZipped, kZippedWithAGoodFile };
  const std::pair<Kind, const char*> kinds[] = {
      {Kind::kMissing, "missing"}, {Kind::kUnreadable, "unreadable"}, {Kind::kFolder, "folder"}, {Kind::kFifo, "fifo"}};
  const std::pair<Way, const char*> ways[] = {{Way::kItem, "form item"},
                                              {Way::kAsIs, "one image"},
                                              {Way::kZipped, "zipped"},
                                              {Way::kZippedWithAGoodFile, "zipped beside a good file"}};
  for (const auto& [kind, kindName] : kinds) {
    if (kind == Kind::kUnreadable && ::geteuid() == 0) continue;  // root reads anything
    for (const auto& [way, wayName] : ways) {
      const std::string name = std::string(kindName) + ", " + wayName;
      // Each combination gets its own folder, so mkdir and mkfifo never meet a path left by the
      // row before.
      TestFolder folder;
      ASSERT_TRUE(folder.ok());
      // The extension picks the way the file travels: a single .png is posted as it is, a .txt is
      // zipped.
      const std::string path = folder.File(way == Way::kAsIs ? "shot.png" : "data.txt");
      int fifoWriter = -1;
      switch (kind) {
        case Kind::kMissing:
          break;
        case Kind::kUnreadable:
          ASSERT_TRUE(wnet_test::WriteWholeFile(path, "content")) << name;
          ASSERT_EQ(::chmod(path.c_str(), 0), 0) << name;
          break;
        case Kind::kFolder:
          ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << name;
          break;
        case Kind::kFifo:
          ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << name;
          // Held open for writing (and reading), so a wrong open for reading could not block.
          fifoWriter = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
          ASSERT_GE(fifoWriter, 0) << name;
          break;
      }
      RawSocketPeer peer;
      ASSERT_TRUE(peer.ok());
      peer.SetReply(RawReply::Close("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
      TestRequest t(peer.BaseUrl() + "/upload", RequestVerb_Post);
      if (way == Way::kItem) {
        // Adding the file succeeds even if it can't be read; the failure is expected only when the
        // request is sent.
        ASSERT_EQ(t.request.AddPostFile(L"upload", Vek::Utf8ToWide(path), L"text/plain"), 1) << name;
      } else {
        if (way == Way::kZippedWithAGoodFile) {
          ASSERT_TRUE(folder.WriteFile("good.txt", "good")) << name;
          // The readable file is added first, so the bad one must fail the request even after a
          // good one.
          t.request.AddPostFile(Vek::Utf8ToWide(folder.File("good.txt")));
        }
        t.request.AddPostFile(Vek::Utf8ToWide(path));
      }
      int status = 0;
      EXPECT_EQ(t.request.SyncEmitRequest(status), 0) << name;
      EXPECT_EQ(t.request.GetCurlErrorCode(), CURLE_READ_ERROR) << name;
      // A later preparation (a retry) is refused just the same, never sent without the file.
      EXPECT_EQ(t.request.PrepareToExecute(nullptr), QV_webservice::PrepareEmitResult_Fail) << name;
      // Not even a connection was opened, neither by the send nor by the later preparation.
      EXPECT_EQ(peer.ConnectionCount(), 0u) << name;
      // Closed only after the checks, so the FIFO keeps its writer during both attempts.
      if (fifoWriter >= 0) ::close(fifoWriter);
    }
  }
}

TEST(CurlBuilding, FormKeyValuesNeverReachTheLog) {
  RawSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.SetReply(RawReply::Close("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  TestRequest t(peer.BaseUrl() + "/kv", RequestVerb_Post);
  ASSERT_EQ(t.request.AddPostKeyValueSensitive(
                L"pin", Vek::CSensitiveStringT<wchar_t>(std::wstring_view(L"secret-pin-0815"))),
            1);
  ASSERT_EQ(Send(t), 200);
  // Shows that the value really was sent; without this, its absence from the log would prove
  // little.
  EXPECT_NE(peer.Requests()[0].find("name=\"pin\"\r\n\r\nsecret-pin-0815\r\n"), std::string::npos);
  EXPECT_EQ(WholeMemoryLog().find("secret-pin-0815"), std::string::npos);
}

TEST(CurlBuilding, UrlEncodingAndDecoding) {
  Vek::CStringT<char> out;
  EXPECT_EQ(CQVCUrlRequest::UrlEncode_s("a b&c=d/é", out), 1);
  // The accented letter is encoded byte by byte from its UTF-8 form, so one character becomes
  // %C3%A9.
  EXPECT_EQ(out.str(), "a%20b%26c%3Dd%2F%C3%A9");
  // Empty input counts as success and must also clear the output, which still holds the text of
  // the call before.
  EXPECT_EQ(CQVCUrlRequest::UrlEncode_s("", out), 1);
  EXPECT_TRUE(out.IsEmpty());
  EXPECT_EQ(CQVCUrlRequest::UrlDecode_s("a+b%2Bc", out, 0), 1);
  EXPECT_EQ(out.str(), "a+b+c");
  // The last argument turns a literal plus into a space. A plus that comes from %2B stays a plus,
  // so the replacement must not touch characters that were already decoded.
  EXPECT_EQ(CQVCUrlRequest::UrlDecode_s("a+b%2Bc", out, 1), 1);
  EXPECT_EQ(out.str(), "a b+c");
  TestRequest t("http://127.0.0.1/");
  Vek::CSensitiveStringT<char> secret;
  EXPECT_EQ(t.request.UrlEncode(Vek::CSensitiveStringT<char>(std::string_view("p@ss word")), secret), 1);
  EXPECT_EQ(std::string(secret.view()), "p%40ss%20word");
}

TEST(CurlBuilding, ResponseHeaderMapsKeepTheFirstValueOrAll) {
  RawSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.SetReply(RawReply::Close("HTTP/1.1 200 OK\r\nX-Dup: one\r\nX-Dup: two\r\nX-Single:  spaced  \r\n"
                                "Content-Length: 0\r\n\r\n"));
  TestRequest t(peer.BaseUrl() + "/h");
  t.request.SetAsNeedParseResponseHead();
  ASSERT_EQ(Send(t), 200);
  std::map<std::string, std::string> first;
  t.request.GetAllResponseHead(first);
  // A map has room for one value per name, and the first one received wins; the multimap below
  // keeps both.
  EXPECT_EQ(first["X-Dup"], "one");
  // Blanks around the value are removed: the reply sends two before and two after "spaced".
  EXPECT_EQ(first["X-Single"], "spaced");
  std::multimap<std::string, std::string> all;
  t.request.GetAllResponseHead(all);
  EXPECT_EQ(all.count("X-Dup"), 2u);
  std::vector<Vek::CStringT<char>> values;
  // The lookup ignores case, unlike the keys of the two maps above, and returns the values in the
  // order received.
  EXPECT_EQ(t.request.GetResponseHead("x-dup", values), 1);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[1].str(), "two");
}

}  // namespace
}  // namespace wnet_request_test
