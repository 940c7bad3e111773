// The 4 KiB bodies the request benchmarks fetch, side by side: 4096 bytes of 'x', which masking
// and escaping pass over at their fastest, and 4096 bytes of JSON as an API answers it (records of
// people with e-mail addresses, tokens, API keys, session cookies and links), which makes masking
// find and replace values all along the line. nginx serves the JSON with the session cookies an
// API sets.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

inline constexpr size_t kBodyBytes = 4096;

// Which body a row fetches.
enum class Body { kX, kJson };

inline const char* BodyName(Body body) { return body == Body::kJson ? "json" : "x"; }
inline Body BodyFromName(const std::string& name) { return name == "json" ? Body::kJson : Body::kX; }

inline std::string XBody() { return std::string(kBodyBytes, 'x'); }

inline std::string JsonBody() {
  std::string text = "{\"token\":\"eyJhbGciOiJIUzI1NiJ9.c2Vzc2lvbg.sig\",\"apiKey\":\"ak_live_51Hx9\",\"users\":[";
  for (int i = 0;; ++i) {
    const std::string n = std::to_string(i);
    std::string user = std::string(i > 0 ? "," : "") + "{\"user_id\":\"u" + n + "\",\"name\":\"Person " + n +
                       "\",\"email\":\"person" + n + "@example.com\",\"access_token\":\"at." + n +
                       ".sig\",\"cookie\":\"QX-SESS-KEY=4f2a" + n + "; wak=a1b2" + n +
                       "\",\"avatar\":\"https://cdn.example.com/u/" + n + ".png\",\"score\":" + n + "}";
    if (text.size() + user.size() + 2 > kBodyBytes) break;
    text += user;
  }
  text += "]}";
  text.insert(text.size() - 2, kBodyBytes - text.size(), ' ');  // exactly 4096 bytes
  return text;
}

inline std::string BodyText(Body body) { return body == Body::kJson ? JsonBody() : XBody(); }

// The path under the document root each body is served from.
inline std::string BodyPath(Body body) { return body == Body::kJson ? "/files/4k.json" : "/files/4k.bin"; }

// nginx directives (server block) that serve the JSON body with the cookies an API sets.
inline std::string JsonCookieDirectives() {
  return "location = /files/4k.json {\n"
         "  add_header Set-Cookie \"cred=c7a1f0e2; Path=/; HttpOnly\";\n"
         "  add_header Set-Cookie \"QX-SESS-KEY=9b8e4f7d; Path=/; Secure\";\n"
         "}\n";
}

}  // namespace bench
