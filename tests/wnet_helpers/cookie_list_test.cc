// FindCookieValue over libcurl's cookie-file lines.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "wNet/request/helpers/cookie_list.h"

namespace {

using QV_webservice::FindCookieValue;

// Checks cookie lookup on hand-made lists in libcurl's cookie-file layout, where tabs separate the
// fields and the name comes just before the value. Slist owns the nodes and frees them, while the
// lookup only borrows the raw pointer. The output string starts non-empty in both tests, which
// shows whether a call wrote to it.
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist MakeList(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  // curl_slist_append copies the text, so the list does not depend on the strings passed in. No
  // lines give a null list.
  for (const auto& line : lines) list = curl_slist_append(list, line.c_str());
  return Slist(list);
}

TEST(FindCookieValue, Table) {
  Slist list = MakeList({
      ".example.test\tTRUE\t/\tFALSE\t0\tsid\tabc123",
      "#HttpOnly_.example.test\tTRUE\t/\tTRUE\t1700000000\tcred\tsecret value",
      "example.test\t\tFALSE\t\t/\tFALSE\t0\t\tdouble\t\tspaced",   // several tabs between fields
      "\t\texample.test\tFALSE\t/\tFALSE\t0\tlead\tx",                // leading tabs
      "example.test\tFALSE\t/\tFALSE\t0\tempty\t",
      "example.test\tFALSE\t/\tFALSE\t0\tsid\tsecond",               // a later duplicate is ignored
      "short\tline",
      "example.test\tFALSE\t/\tFALSE\t0\tSID\tupper",
  });
  struct Case {
    const char* name;
    int result;
    const char* value;
  };
  // Names match whole and by case: "si" does not find "sid", and "SID" has its own value. "line"
  // is a second field, not a name. An empty value returns 0, just like a missing cookie.
  const Case cases[] = {
      {"sid", 1, "abc123"},   {"cred", 1, "secret value"}, {"double", 1, "spaced"},
      {"lead", 1, "x"},       {"empty", 0, ""},            {"SID", 1, "upper"},
      {"missing", 0, ""},     {"si", 0, ""},               {"line", 0, ""},
  };
  for (const auto& c : cases) {
    // Reset for each row, so a miss has to clear the old text.
    std::string value = "stale";
    EXPECT_EQ(FindCookieValue(list.get(), c.name, value), c.result) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
}

TEST(FindCookieValue, RefusesNullListAndEmptyName) {
  Slist list = MakeList({"example.test\tFALSE\t/\tFALSE\t0\tsid\tabc"});
  std::string value = "kept";
  EXPECT_EQ(FindCookieValue(nullptr, "sid", value), 0);
  // Unlike a miss, a refused argument leaves the output untouched.
  EXPECT_EQ(value, "kept");
  EXPECT_EQ(FindCookieValue(list.get(), "", value), 0);
  EXPECT_EQ(value, "kept");
}

}  // namespace
