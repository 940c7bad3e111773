/*
 * Feeds made-up transfer reports to DecideExit and compares the exit code, the exact message and
 * whether the body is still to be written out. A table row stands for one end of a transfer; the
 * first table holds finished reports, and the later loops build theirs from the row's numbers.
 * Several rows set more than one cause at once, which pins down the cause that wins. The tables
 * cover plain requests, downloads into a file, uploads and downloads to stdout. The wording for
 * certificate codes is checked apart from them at the end.
 */
#include "outcome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exit_codes.h"

namespace {

using wnet_get::OutputKind;
using wnet_get::TransferReport;

// Builds the report that most rows start from. A status of 0 with delivered set stands for a
// transfer that ended without an HTTP answer, so the cause must come from other fields. What is
// not set here keeps its default.
TransferReport Delivered(int status) {
  TransferReport r;
  r.delivered = true;
  r.http_status = status;
  r.url = "http://127.0.0.1:1/x";
  return r;
}

// Each way a request can end, with the exit code, the line said and whether the body goes out.
TEST(WnetGetOutcome, EveryEndHasItsCodeAndItsLine) {
  // The message is compared as a whole, so a change to any wording in DecideExit has to be made in
  // these tables too.
  struct Case {
    const char* what;
    TransferReport report;
    int code;
    std::string message;  // exactly; empty: nothing is said
    bool write_body;
  };
  // Points a report at a file and says whether the download got there. The report is passed by
  // value, so the changed copy can be used directly in a table row.
  auto file = [](TransferReport r, bool placed) {
    r.target.kind = OutputKind::kLibraryFile;
    r.target.path = "/tmp/out.bin";
    r.download_placed = placed;
    return r;
  };
  // Applies a small change to a copy of a report and returns it, so that a row can set extra
  // fields within one expression. It can wrap file() as well, as the row for a 404 download with
  // -f does.
  auto with = [](TransferReport r, auto change) {
    change(r);
    return r;
  };
  // For a file target the status and download_placed are read together. A 404 that was not placed
  // gives 22 even without -f, a 204 gives 0 with a remark, and a 200 that was not placed gives 23,
  // since a good answer without its file must not pass as success. With -f the limit lies at 400:
  // 399 still counts as success.
  const std::vector<Case> cases = {
      {"200 to stdout", Delivered(200), 0, "", true},
      {"404 to stdout without -f", Delivered(404), 0, "", true},
      {"404 with -f", with(Delivered(404), [](TransferReport& r) { r.fail_on_http_error = true; }), 22,
       "(22) The requested URL returned error: 404: http://127.0.0.1:1/x", false},
      {"399 with -f is no error", with(Delivered(399), [](TransferReport& r) { r.fail_on_http_error = true; }), 0, "",
       true},
      {"a download put in place", file(Delivered(200), true), 0, "", false},
      {"201 put in place", file(Delivered(201), true), 0, "", false},
      {"a 404 download: nothing written, fails as with -f", file(Delivered(404), false), 22,
       "(22) The requested URL returned error: 404: http://127.0.0.1:1/x; nothing was written to /tmp/out.bin", false},
      {"a 204 download", file(Delivered(204), false), 0, "the server answered 204; nothing was written to /tmp/out.bin",
       false},
      {"a 404 download with -f", with(file(Delivered(404), false), [](TransferReport& r) { r.fail_on_http_error = true; }),
       22, "(22) The requested URL returned error: 404: http://127.0.0.1:1/x; nothing was written to /tmp/out.bin",
       false},
      {"a 200 download not put in place", file(Delivered(200), false), 23,
       "(23) cannot write /tmp/out.bin: the download was not put in place", false},
      {"a download whose placing failed", with(file(Delivered(200), false), [](TransferReport& r) { r.curl_code = 23; }),
       23, "(23) cannot write /tmp/out.bin: the download could not be put in place", false},
      {"a download that never started", file(Delivered(5008), false), 23,
       "(23) cannot write /tmp/out.bin: the download could not start", false},
      {"a request that never went out", with(Delivered(0), [](TransferReport& r) { r.failure_code = 5; }), 1,
       "the request failed before it was sent (code 5): http://127.0.0.1:1/x", false},
      {"refused port", with(Delivered(0), [](TransferReport& r) {
         // The curl code serves twice, as the exit code and as the number in brackets before the
         // message, and the text follows it. The next row leaves the text empty and gets "libcurl
         // error" in its place.
         r.curl_code = 7;
         r.curl_text = "Couldn't connect to server";
       }), 7, "(7) Couldn't connect to server: http://127.0.0.1:1/x", false},
      {"a curl code without text", with(Delivered(0), [](TransferReport& r) { r.curl_code = 56; }), 56,
       "(56) libcurl error: http://127.0.0.1:1/x", false},
      {"certificate refused", with(Delivered(0), [](TransferReport& r) {
         r.curl_code = 60;
         r.curl_text = "SSL peer certificate or SSH remote key was not OK";
         // Both texts are set, and the certificate reason must win over the general curl text
         // because it says what is wrong with the certificate.
         r.cert_reason = "untrusted issuer";
       }), 60, "(60) SSL certificate problem: untrusted issuer: http://127.0.0.1:1/x", false},
      {"curl error wins over -f", with(Delivered(500), [](TransferReport& r) {
         // By its status and -f alone this report would end as 22. The curl code comes first, so
         // the exit code is 18 and the message tells of the partial file.
         r.curl_code = 18;
         r.curl_text = "Transferred a partial file";
         r.fail_on_http_error = true;
       }), 18, "(18) Transferred a partial file: http://127.0.0.1:1/x", false},
      {"over --max-time", with(Delivered(0), [](TransferReport& r) {
         // The flag alone leads to 28, with no curl code set. The limit is repeated in the message
         // as "3 s", without decimals.
         r.over_time = true;
         r.max_time_seconds = 3;
       }), 28, "(28) Timeout was reached: the transfer did not finish within --max-time 3 s: http://127.0.0.1:1/x",
       false},
      {"never delivered", with(TransferReport{}, [](TransferReport& r) { r.url = "u"; }), 28,
       "(28) the transfer did not finish: u", false},
      {"refused by the client", with(TransferReport{}, [](TransferReport& r) {
         // Nothing was delivered here either, as in the row before. The refused flag must be
         // looked at first, or this would read as a transfer that did not finish, with 28 instead
         // of 1.
         r.refused = true;
         r.url = "u";
       }), 1, "the library refused the request for u", false},
      {"SIGINT during a request", with(TransferReport{}, [](TransferReport& r) { r.stop_signal = 2; }), 130,
       "stopped by signal 2", false},
      {"SIGTERM during a download", with(TransferReport{}, [](TransferReport& r) {
         // Exit codes for signals are 128 plus the signal number: 128 + 15 = 143 here and 128 + 2
         // = 130 above. The partial file's name is the target path with ".crdownload" added.
         r.stop_signal = 15;
         r.target.kind = OutputKind::kDownload;
         r.target.path = "/tmp/d.bin";
       }), 143, "stopped by signal 15; what arrived stays in /tmp/d.bin.crdownload for a later -C -", false},
  };
  for (const Case& c : cases) {
    const wnet_get::ExitDecision d = wnet_get::DecideExit(c.report);
    EXPECT_EQ(d.code, c.code) << c.what;
    EXPECT_EQ(d.message, c.message) << c.what;
    EXPECT_EQ(d.write_body, c.write_body) << c.what;
  }
}

// A download through the file-transfer manager ends by its interrupt reason; each gets curl's code
// and one line naming the cause, the URL or the file; a failed download wrote nothing.
TEST(WnetGetOutcome, DownloadsEndWithCurlsCodes) {
  struct Case {
    const char* what;
    // The reason alone is not enough to tell the ends apart. Three rows carry 20, and the curl
    // code (7 or 60) or the status 404 decides between them.
    int32_t reason;
    int http_status;
    int curl_code;
    int code;
    std::string message;
  };
  // Has to be the same URL that Delivered puts into the report, or the expected messages no longer
  // match.
  const std::string url = "http://127.0.0.1:1/x";
  // Added where the transfer itself failed. The "cannot write" lines already name the file, and
  // the line for a bad URL speaks of the URL only.
  const std::string untouched = "; nothing was written to /tmp/out.bin";
  const std::vector<Case> cases = {
      {"success", 0, 200, 0, 0, ""},
      {"bad URL or scheme", 56, 0, 0, 3, "(3) the download cannot be made for this URL: " + url},
      {"stalled", 21, 200, 0, 28, "(28) the download stalled: " + url + untouched},
      {"cut short", 38, 200, 18, 18, "(18) Transferred a partial file: " + url + untouched},
      {"no connection", 20, 0, 7, 7, "(7) Couldn't connect to server: " + url + untouched},
      {"certificate", 20, 0, 60, 60, "(60) SSL certificate problem: untrusted issuer: " + url + untouched},
      {"404 with or without -f", 20, 404, 0, 22, "(22) The requested URL returned error: 404: " + url + untouched},
      {"disk full", 3, 200, 0, 23, "(23) cannot write /tmp/out.bin: No space left on device"},
      {"not allowed to write", 2, 200, 0, 23, "(23) cannot write /tmp/out.bin: Permission denied"},
      {"pipe refused bytes", 54, 200, 23, 23, "(23) cannot write /tmp/out.bin: the received bytes could not be stored"},
      {"hash mismatch", 14, 200, 0, 1, "the download into /tmp/out.bin failed: FILE_HASH_MISMATCH"},
  };
  for (const Case& c : cases) {
    TransferReport r = Delivered(c.http_status);
    // The -f flag is not set for any row, so the 404 row shows that a download into a file fails
    // with 22 on its own.
    r.target.kind = OutputKind::kDownload;
    r.target.path = "/tmp/out.bin";
    r.download_reason = c.reason;
    r.curl_code = c.curl_code;
    if (c.curl_code == 7) r.curl_text = "Couldn't connect to server";
    if (c.curl_code == 18) r.curl_text = "Transferred a partial file";
    // No curl text goes with code 60, so the message has to come from the certificate reason.
    if (c.curl_code == 60) r.cert_reason = "untrusted issuer";
    const wnet_get::ExitDecision d = wnet_get::DecideExit(r);
    EXPECT_EQ(d.code, c.code) << c.what;
    EXPECT_EQ(d.message, c.message) << c.what;
    // Holds for the success row as well: the download has put its bytes into the file, and no body
    // is left to write.
    EXPECT_FALSE(d.write_body) << c.what;
  }
}

// A -T upload ends by the engine's error code: curl's codes for what curl has one for, a server's
// refusal as an answer (22 with -f), and never success for a failure that came with a 2xx status.
TEST(WnetGetOutcome, UploadsEndWithCurlsCodes) {
  struct Case {
    const char* what;
    // The same number can mean a local failure or a server's answer, and the status tells which.
    // Error 14 with status 0 is the upload limit and gives 63, while 14 with status 413 is an
    // answer and gives 0 with its body shown.
    int32_t error;
    int http_status;
    int curl_code;
    bool fail_on_http_error;
    int code;
    std::string message;
    bool write_body;
  };
  const std::string url = "http://127.0.0.1:1/x";
  // The two rows with error 30 and status 200 guard against reading the 200 as success. With curl
  // code 56 the exit code is 56, and without a curl code it falls back to 1.
  const std::vector<Case> cases = {
      {"success", 0, 200, 0, false, 0, "", true},
      {"bad URL", 24, 0, 0, false, 3, "(3) the upload cannot be made to this URL: " + url, false},
      {"missing source", 15, 0, 0, false, 26, "(26) cannot read /tmp/src.bin: the reason", false},
      {"unreadable source", 18, 0, 0, false, 26, "(26) cannot read /tmp/src.bin: the reason", false},
      {"source changed", 17, 200, 0, false, 26, "(26) cannot read /tmp/src.bin: the reason", false},
      {"over the upload limit", 14, 0, 0, false, 63, "(63) cannot upload /tmp/src.bin: the reason", false},
      {"the server's 413: an answer", 14, 413, 0, false, 0, "", true},
      {"the server's 404 with -f", 15, 404, 0, true, 22, "(22) The requested URL returned error: 404: " + url, false},
      {"the server's 500 without -f: an answer", 36, 500, 0, false, 0, "", true},
      {"a transport failure after a 200", 30, 200, 56, false, 56, "(56) Failure when receiving data from the peer: " + url,
       false},
      {"an unusable reply with a 200", 30, 200, 0, false, 1, "the upload of /tmp/src.bin failed (code 30): the reason",
       false},
      {"a refused connection", 30, 0, 7, false, 7, "(7) Couldn't connect to server: " + url, false},
  };
  for (const Case& c : cases) {
    TransferReport r = Delivered(c.http_status);
    r.upload = true;
    r.upload_file = "/tmp/src.bin";
    r.upload_error = c.error;
    // The message is set only along with an error, so the success row reports nothing that could
    // slip into its empty line.
    if (c.error != 0) r.upload_message = "the reason";
    r.curl_code = c.curl_code;
    if (c.curl_code == 7) r.curl_text = "Couldn't connect to server";
    if (c.curl_code == 56) r.curl_text = "Failure when receiving data from the peer";
    r.fail_on_http_error = c.fail_on_http_error;
    const wnet_get::ExitDecision d = wnet_get::DecideExit(r);
    EXPECT_EQ(d.code, c.code) << c.what;
    EXPECT_EQ(d.message, c.message) << c.what;
    EXPECT_EQ(d.write_body, c.write_body) << c.what;
  }
  // An upload stopped by a signal carries no error and no status, so the stop signal alone has to
  // decide its end.
  TransferReport paused = Delivered(0);
  paused.upload = true;
  paused.upload_file = "/tmp/src.bin";
  paused.stop_signal = 2;  // SIGINT
  // Both cases exit with 130. The flag changes only the advice, because a next run can go on only
  // if the upload was started with -C -.
  for (const bool continuable : {true, false}) {
    paused.upload_continuable = continuable;
    const wnet_get::ExitDecision d = wnet_get::DecideExit(paused);
    EXPECT_EQ(d.code, 130);
    EXPECT_EQ(d.message, continuable ? "interrupted: the upload of /tmp/src.bin is paused (-C - continues it)"
                                     : "interrupted: the upload of /tmp/src.bin is paused (started without -C -, "
                                       "so the next run starts it over)");
    EXPECT_FALSE(d.write_body);
  }
}

// A GET streamed to stdout through the file-transfer manager: curl's codes as for a download into a
// file, without a word of a file; an error answer without -f goes to stdout as curl shows it; a
// stdout that takes no more is a write error.
TEST(WnetGetOutcome, StreamsToStdoutEndWithCurlsCodes) {
  struct Case {
    const char* what;
    int32_t reason;
    int http_status;
    int curl_code;
    bool fail_on_http_error;
    // Filled when stdout itself failed. The text then becomes the message as it stands, behind
    // "(23) ".
    std::string write_error;
    int code;
    std::string message;
    bool write_body;
  };
  const std::string url = "http://127.0.0.1:1/x";
  // Only the 404 without -f asks for the body to be written, and the same report with -f gives 22
  // and no body. On success write_body stays false because the bytes were streamed during the
  // transfer, and writing them again would double the output.
  const std::vector<Case> cases = {
      {"success", 0, 200, 0, false, "", 0, "", false},
      {"404 without -f: the answer's body is shown", 20, 404, 0, false, "", 0, "", true},
      {"404 with -f", 20, 404, 0, true, "", 22, "(22) The requested URL returned error: 404: " + url, false},
      {"cut short", 38, 200, 18, false, "", 18, "(18) Transferred a partial file: " + url, false},
      {"stalled", 21, 200, 0, false, "", 28, "(28) the download stalled: " + url, false},
      {"no connection", 20, 0, 7, false, "", 7, "(7) Couldn't connect to server: " + url, false},
      {"stdout closed by its reader", 40, 200, 0, false, "cannot write stdout: Broken pipe", 23,
       "(23) cannot write stdout: Broken pipe", false},
      {"the engine refused the bytes", 54, 200, 23, false, "", 23,
       "(23) cannot write stdout: the received bytes could not be stored", false},
      {"another failure", 14, 200, 0, false, "", 1, "the download to stdout failed: FILE_HASH_MISMATCH", false},
  };
  for (const Case& c : cases) {
    TransferReport r = Delivered(c.http_status);
    // The target path stays empty for this kind, so no message may be built around a file name.
    r.target.kind = OutputKind::kStdoutDownload;
    r.download_reason = c.reason;
    r.curl_code = c.curl_code;
    r.fail_on_http_error = c.fail_on_http_error;
    r.write_error = c.write_error;
    if (c.curl_code == 7) r.curl_text = "Couldn't connect to server";
    if (c.curl_code == 18) r.curl_text = "Transferred a partial file";
    const wnet_get::ExitDecision d = wnet_get::DecideExit(r);
    EXPECT_EQ(d.code, c.code) << c.what;
    EXPECT_EQ(d.message, c.message) << c.what;
    EXPECT_EQ(d.write_body, c.write_body) << c.what;
  }
}

TEST(WnetGetOutcome, CertificateCodesNameTheProblem) {
  // The codes arrive as text. A number without a wording of its own, such as 42, is repeated in
  // the message, and an empty code gives an empty reason, so that no certificate problem is
  // reported.
  EXPECT_EQ(wnet_get::CertificateProblem("6"), "untrusted issuer");
  EXPECT_EQ(wnet_get::CertificateProblem("1"), "hostname mismatch");
  EXPECT_EQ(wnet_get::CertificateProblem("5"), "certificate expired");
  EXPECT_EQ(wnet_get::CertificateProblem("100"), "certificate verification failed");
  EXPECT_EQ(wnet_get::CertificateProblem("42"), "certificate verifier error 42");
  EXPECT_EQ(wnet_get::CertificateProblem(""), "");
}

}  // namespace
