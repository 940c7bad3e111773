// PAC answer texts: parsing them into proxy entries and merging two of them.
//
// An answer is a list of items separated by ";" (or "," when it holds no ";"), each a keyword
// ("PROXY", "SOCKS", "SOCKS5", "FTP") and host:port, "DIRECT", or a bare host:port (read as HTTP).
// Pure functions; any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xqv {

// Result codes shared by the proxy code.
inline constexpr int kPacOk = 0;                 // done
inline constexpr int kPacOutOfMemory = 1;        // a buffer could not be allocated
inline constexpr int kPacMalformed = 2;          // malformed input
inline constexpr int kPacOpenFailed = 14;        // a session, file or library could not be opened
inline constexpr int kPacReadFailed = 22;        // a read or a script load failed
inline constexpr int kPacBadItem = 508;          // an answer item's keyword is not recognised
inline constexpr int kPacNoBrowserProxy = 808;   // no proxy in the browser settings
inline constexpr int kPacNoAutoScript = 809;     // no automatic proxy script
inline constexpr int kPacEngineFailed = 810;     // the PAC engine could not complete the script
inline constexpr int kPacScriptRefused = 811;    // the script could not be handed to the engine
inline constexpr int kPacOtherFailure = 999;     // any other failure

// Kinds of proxy_entry_t.
enum ProxyKind : int32_t {
  kProxyDirect = 0,  // DIRECT
  kProxyAny = 1,     // one proxy for every protocol
  kProxyHttp = 2,    // PROXY, or a bare host:port
  kProxyHttps = 3,   // an HTTPS proxy
  kProxyFtp = 4,     // FTP
  kProxySocks = 5,   // SOCKS
  kProxySocks5 = 6,  // SOCKS5
};

struct proxy_entry_t {
  int32_t kind = kProxyDirect;
  std::string host;
  uint16_t port = 0;
  bool operator==(const proxy_entry_t&) const = default;
};

// Parses one item; on 0 `item` holds the host (or "DIRECT"), `kind` and `port` are set.
// 2 when the port or host is missing, zero, not a number or above 65535; 508 for an unknown keyword.
[[nodiscard]] int analyze_auto_config_proxy_item(std::string& item, int32_t& kind, uint16_t& port);

// Appends the items of `answer` that parse and are not yet listed, reading at most
// pac_engine::kMaxAnswerItems items (the rest is dropped and logged); always 0. `answer` is consumed.
int analyze_auto_config_group(std::string& answer, std::vector<proxy_entry_t>& entries);

bool is_proxy_in_list(const std::vector<proxy_entry_t>& entries, int32_t kind, const std::string& host, uint16_t port);

// Merges the pieces of `incoming` (split at "," when it holds one, else at ";") into `accumulated`:
// a piece equal to an item already there is skipped; kept pieces go in front (each before the
// last) when `in_front` is set, else at the end. Returns the new accumulated text.
std::string merge_proxy_list(const std::string& accumulated, const std::string& incoming, bool in_front);

// The log form of a proxy text: the user information of every item ("user:pw@") becomes "*****".
std::string mask_proxy_text(const std::string& text);

}  // namespace xqv
