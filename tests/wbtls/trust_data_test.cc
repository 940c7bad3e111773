// The built-in trust data: its generator reproduces the checked-in sources, the sets have their
// forms, and the WebPKI-root test matches exact fingerprints only.
#include "wbtls/trust_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "test_folder.h"
#include "test_pki.h"
#include "trust_fixture.h"
#include "wbtls/certpool.h"
#include "wbtls/trust_data_testing.h"

namespace wbtls {
namespace {

// Finds the root of the source tree. The environment variable wins over the path compiled in, so a
// test binary can be pointed at a tree in another place.
std::string SourceDir() {
  const char* dir = std::getenv("WNET_TEST_SOURCE_DIR");
  return dir != nullptr ? dir : WBTLS_TEST_SOURCE_DIR;
}

// Reads a whole file unchanged, in binary mode so that line ends stay as they are. A file that
// can't be opened gives an empty string, not an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using wbtls_test::RunShell;

TEST(TrustData, GeneratorReproducesTheCheckedInSources) {
  const std::string checked_in = Slurp(SourceDir() + "/client/wbtls/webpki_roots_data.cc");
  // The single quotes keep the shell from expanding ${Version} itself. If dpkg-query fails, the
  // "exit ..." text is not found in the data and the test is skipped.
  const std::string installed = RunShell("dpkg-query -W -f '${Version}' ca-certificates");
  // The closing ";" makes the version match as a whole: an installed "1.2" must not be taken for a
  // recorded "1.2.3".
  if (checked_in.find("ca-certificates " + installed + ";") == std::string::npos) {
    GTEST_SKIP() << "installed ca-certificates " << installed << " is not the one the data was made from";
  }
  wnet_test::TestFolder out;
  std::string result = RunShell(SourceDir() + "/tools/gen-trust-data --out " + out.path());
  ASSERT_EQ(result.rfind("wrote ", 0), 0u) << result;
  for (const char* file : {"builtin_roots_data.cc", "webpki_roots_data.cc", "ct_logs_data.cc"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(out.ReadFile(file), Slurp(SourceDir() + "/client/wbtls/" + file));
  }
}

TEST(TrustData, GeneratorWritesTheLogsOfAGivenLogList) {
  wnet_test::TestFolder out;
  const std::string key_file = out.File("log.key");
  // Makes a throwaway P-256 key and prints its public half as one base64 line. That DER form has
  // 91 bytes, and 91 bytes need 31 groups of four characters, so 124. The length check matters
  // because the pipeline reports the exit status of base64, not that of the openssl command before
  // it.
  std::string made = RunShell("openssl ecparam -name prime256v1 -genkey -noout -out " + key_file +
                         " && openssl pkey -in " + key_file + " -pubout -outform DER | base64 -w0");
  ASSERT_EQ(made.size(), 124u) << made;
  ASSERT_TRUE(out.WriteFile("list.json", R"({"operators":[{"name":"Test Op","logs":[{"description":"Test Op 'Shard' log",)"
                                         R"("key":")" + made + R"(","log_id":"x"}]}]})"));
  // Writing a placeholder file ensures that the output directory exists before the generator runs.
  ASSERT_TRUE(out.WriteFile("out/.keep", ""));
  std::string result = RunShell(SourceDir() + "/tools/gen-trust-data --out " + out.File("out") + " --ct-log-list " +
                           out.File("list.json"));
  ASSERT_EQ(result.rfind("wrote ", 0), 0u) << result;
  EXPECT_NE(out.ReadFile("out/ct_logs_data.cc").find("{\"" + made + "\", \"Test Op 'Shard' log\"},"),
            std::string::npos)
      << out.ReadFile("out/ct_logs_data.cc");
}

TEST(TrustData, SetsHaveTheirForms) {
  CertPool pool;
  ASSERT_TRUE(pool.AddFromPEM(BuiltinRootBundle()).Ok());
  EXPECT_EQ(pool.Size(), 55u);
  // Every title line is followed by a line of "=" as long as it.
  std::istringstream lines(BuiltinRootBundle());
  std::string previous, line;
  size_t titles = 0;
  while (std::getline(lines, line)) {
    // A non-empty line of nothing but "=" is an underline. Base64 lines may end in "=" but hold
    // other characters too, so they are not counted.
    if (!line.empty() && line.find_first_not_of('=') == std::string::npos) {
      EXPECT_EQ(line.size(), previous.size()) << previous;
      ++titles;
    }
    previous = line;
  }
  EXPECT_EQ(titles, 55u);

  // A SHA-256 fingerprint has 32 bytes, hence 64 hex digits. Only upper case without separators
  // counts as well formed.
  auto is_fingerprint = [](const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
  };
  EXPECT_GE(WebPKIRootSet().size(), 100u);
  for (const auto& [key, value] : WebPKIRootSet()) {
    EXPECT_TRUE(is_fingerprint(key)) << key;
    EXPECT_TRUE(value);
  }
  // Every bundled root is a WebPKI root.
  for (const auto& cert : pool.Certificates()) EXPECT_TRUE(isWebPKIRoot(cert)) << cert.Subject().CommonName();
  // The generated log list is empty on this machine (no public log list to generate it from).
  EXPECT_EQ(trust_data::kBuiltinCTLogs[0].key, nullptr);
}

// Runs one root and one intermediate against replaced fingerprint sets. The same root fingerprint
// in lower case or with colons must not match, and an empty set matches nothing.
TEST(TrustData, IsWebPKIRootMatchesExactFingerprintsOnly) {
  wnet_test::TestFolder folder;
  wnet_test::TestPki pki(folder.File("pki"));
  ASSERT_TRUE(pki.ok()) << pki.error();
  auto root = Certificate::FromPEM(pki.root().cert_pem).TakeValue();
  auto intermediate = Certificate::FromPEM(pki.intermediate().cert_pem).TakeValue();
  const std::string bare = root.SHA256Fingerprint().ToString(FingerprintFormat::Bare);
  std::string lower = bare;
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  struct Case {
    std::vector<std::string> set;
    const Certificate* cert;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{bare}, &root, true},
      {{bare}, &intermediate, false},
      {{lower}, &root, false},
      {{root.SHA256Fingerprint().ToString(FingerprintFormat::Colons)}, &root, false},
      {{}, &root, false},
  };
  for (const auto& c : cases) {
    testing::SetWebPKIRootsForTesting(c.set);
    EXPECT_EQ(isWebPKIRoot(*c.cert), c.expected) << (c.set.empty() ? "" : c.set[0]);
  }
  // Back to the built-in set.
  std::vector<std::string> builtin;
  // The built-in table ends with a null pointer, so the loop needs no length. The set is put back
  // because the replacement would otherwise stay in force for later tests in this process.
  for (const char* const* entry = trust_data::kWebPKIRootFingerprints; *entry != nullptr; ++entry) {
    builtin.push_back(*entry);
  }
  testing::SetWebPKIRootsForTesting(builtin);
  EXPECT_FALSE(isWebPKIRoot(root));
}

}  // namespace
}  // namespace wbtls
