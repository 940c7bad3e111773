/*
 * Keeps proxy settings and the per-host proxy cache in step between processes, as JSON operations
 * sent through IPCHelper. A setter in QXProxy changes its local copy, then pushes to the DAL
 * object, which stores the value and sends it. Incoming operations are parsed there and marked
 * received, after which getters can answer from the shared value instead of the local one. Locks
 * are taken in one direction: push_lock_, then a mode's lock_ or the DAL's send_lock_, then the
 * DAL's lock_. No lock_ is held while sending.
 */
#include "wNet/proxy/proxy_info_mode_legacy.h"

#include <json/json.h>

#include "ambit/log.h"

namespace ns_dal {

namespace {

// Operation names and members of the messages.
constexpr const char* kOpUpdateConfig = "updateConfig";
constexpr const char* kOpSetPacContent = "setPacContent";
constexpr const char* kOpSetPacUrl = "setPacUrl";
constexpr const char* kOpSetPacSocks = "setPacSocksFlag";
constexpr const char* kOpSetAutoDetect = "setAutoDetectEnabled";
constexpr const char* kOpSetFFAutoDetect = "setFFAutoDetect";
constexpr const char* kOpUpdateHostCache = "updateHostCacheMap";
constexpr const char* kOpSetHostCacheEnabled = "setHostCacheEnabled";
// A DIRECT entry of the host cache text's first-server members.
constexpr int kHostCacheDirectType = VorlProxy::ProxyServer::SCHEME_DIRECT;

std::string Key(const char* base, const char* suffix = "") { return std::string(base) + suffix; }

std::string Write(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // Texts go out byte for byte: escaping would turn bytes that are not UTF-8 (a URL or script as
  // another process or the user wrote it) into replacement characters, and the value would change
  // on its way to the other processes.
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// Callers rely on true meaning a JSON object: jsoncpp does not allow member lookup by name on an
// array, string or number.
bool Read(const std::string& text, Json::Value& out) { return ReadBoundedJsonObject(text, out); }

const char* FlagText(bool on) { return on ? "true" : "false"; }
// Expects the string that FlagText writes. Anything else reads as false, a JSON boolean true
// included.
bool ReadFlag(const Json::Value& value) { return value.isString() && value.asString() == "true"; }

Json::Value ProxyToJson(const VorlProxy::ProxyServer& server) {
  Json::Value out;
  out["scheme"] = static_cast<int>(server.scheme());
  out["host"] = server.host_port_pair().host();
  out["port"] = static_cast<int>(server.host_port_pair().port());
  return out;
}

// Writes `server` only on success, so a refused object leaves the caller's value as it was. The
// isObject test comes first because the lookups after it need an object.
bool JsonToProxy(const Json::Value& value, VorlProxy::ProxyServer& server) {
  if (!value.isObject() || !value["scheme"].isInt() || !value["host"].isString() || !value["port"].isInt()) return false;
  const int scheme = value["scheme"].asInt();
  const int port = value["port"].asInt();
  // Tested before the cast to uint16_t, which would wrap: 65536 would become port 0.
  if (port < 0 || port > 65535) return false;
  switch (scheme) {
    case VorlProxy::ProxyServer::SCHEME_DIRECT:
    case VorlProxy::ProxyServer::SCHEME_HTTP:
    case VorlProxy::ProxyServer::SCHEME_SOCKS4:
    case VorlProxy::ProxyServer::SCHEME_SOCKS5:
    case VorlProxy::ProxyServer::SCHEME_HTTPS:
      break;
    default:
      return false;
  }
  server = VorlProxy::ProxyServer(static_cast<VorlProxy::ProxyServer::Scheme>(scheme),
                                  VorlProxy::HostPortPair(value["host"].asString(), static_cast<uint16_t>(port)));
  return true;
}

// Builds the shape that ApplyConfig and ApplyHostCache read: the operation's name plus one member
// with its argument. Configs and maps arrive here as text already, so they travel as JSON inside a
// JSON string.
Json::Value Operation(const char* name, const char* member, const Json::Value& value) {
  Json::Value op;
  op["operation"] = name;
  op[member] = value;
  return op;
}

}  // namespace

// Servers are written only for the rule type in force; TYPE_NO_RULES writes none. The id stays out
// of the text, so a config read back has the default id 0.
std::string ProxyConfigToText(const VorlProxy::ProxyConfig& config) {
  Json::Value out;
  out["auto_detect"] = config.auto_detect();
  out["has_pac_url"] = config.has_pac_url();
  if (config.has_pac_url()) out["pac_url"] = config.pac_url().spec();
  out["pac_mandatory"] = config.pac_mandatory();
  out["pac_content"] = config.getPacContent();
  out["ff_auto_detect"] = config.IsFFAutoDetect();
  const auto& rules = config.proxy_rules();
  Json::Value r;
  r["type"] = static_cast<int>(rules.type);
  r["bypass_rules"] = rules.bypass_rules;
  r["reverse_bypass"] = rules.reverse_bypass;
  if (rules.type == VorlProxy::ProxyConfig::ProxyRules::TYPE_SINGLE_PROXY) {
    r["single_proxy"] = ProxyToJson(rules.single_proxy);
  } else if (rules.type == VorlProxy::ProxyConfig::ProxyRules::TYPE_PROXY_PER_SCHEME) {
    r["proxy_for_http"] = ProxyToJson(rules.proxy_for_http);
    r["proxy_for_https"] = ProxyToJson(rules.proxy_for_https);
    r["fallback_proxy"] = ProxyToJson(rules.fallback_proxy);
  }
  out["proxy_rules"] = r;
  return Write(out);
}

// Reads into a fresh config and assigns at the end: text that does not parse leaves `config` as it
// was, while a member that is missing or of the wrong type gets its default, not the former value.
bool TextToProxyConfig(const std::string& text, VorlProxy::ProxyConfig& config) {
  Json::Value in;
  if (!Read(text, in)) return false;
  VorlProxy::ProxyConfig fresh;
  if (in["auto_detect"].isBool()) fresh.set_auto_detect(in["auto_detect"].asBool());
  if (in["has_pac_url"].isBool() && in["has_pac_url"].asBool() && in["pac_url"].isString()) {
    fresh.set_pac_url(VorlProxy::GURL(in["pac_url"].asString()));
  }
  if (in["pac_mandatory"].isBool()) fresh.set_pac_mandatory(in["pac_mandatory"].asBool());
  if (in["pac_content"].isString()) fresh.setPacContent(in["pac_content"].asString());
  if (in["ff_auto_detect"].isBool()) fresh.SetAsFFAutoDetect(in["ff_auto_detect"].asBool());
  const Json::Value& r = in["proxy_rules"];
  if (r.isObject()) {
    auto& rules = fresh.proxy_rules();
    if (r["type"].isInt()) {
      const int type = r["type"].asInt();
      // Any other number leaves TYPE_NO_RULES; with type 7, for instance, neither branch below
      // runs and no server is read.
      if (type >= 0 && type <= 2) rules.type = static_cast<VorlProxy::ProxyConfig::ProxyRules::Type>(type);
    }
    if (r["bypass_rules"].isString()) rules.bypass_rules = r["bypass_rules"].asString();
    if (r["reverse_bypass"].isBool()) rules.reverse_bypass = r["reverse_bypass"].asBool();
    if (rules.type == VorlProxy::ProxyConfig::ProxyRules::TYPE_SINGLE_PROXY) {
      JsonToProxy(r["single_proxy"], rules.single_proxy);
    } else if (rules.type == VorlProxy::ProxyConfig::ProxyRules::TYPE_PROXY_PER_SCHEME) {
      JsonToProxy(r["proxy_for_http"], rules.proxy_for_http);
      JsonToProxy(r["proxy_for_https"], rules.proxy_for_https);
      JsonToProxy(r["fallback_proxy"], rules.fallback_proxy);
    }
  }
  config = fresh;
  config.setPacContent(fresh.getPacContent());  // copies leave the script text behind
  return true;
}

// Each host gets its first server as separate members plus the whole list. Of the other ProxyInfo
// fields nothing is written; TextToHostCache sets the status itself.
std::string HostCacheToText(const HostCacheMap& map) {
  Json::Value out;
  Json::Value& list = out["cache_list"];
  // Without the explicit array type an empty map would go out as null, and TextToHostCache insists
  // on an array.
  list = Json::Value(Json::arrayValue);
  for (const auto& [host, info] : map) {
    Json::Value entry;
    entry["host"] = host;
    const VorlProxy::ProxyServer* first = info.ServerAt(0);
    if (first == nullptr) {
      // An empty server list goes out as host "", port 0 and the DIRECT type, with an empty
      // `proxies`. TextToHostCache turns that into a list with one DIRECT entry.
      entry["proxy_host"] = "";
      entry["proxy_port"] = 0;
      entry["proxy_type"] = kHostCacheDirectType;
    } else {
      entry["proxy_host"] = first->host_port_pair().host();
      entry["proxy_port"] = static_cast<int>(first->host_port_pair().port());
      entry["proxy_type"] = static_cast<int>(first->scheme());
    }
    // The whole list; a reader that knows it prefers it to the first server alone.
    Json::Value& proxies = entry["proxies"];
    proxies = Json::Value(Json::arrayValue);
    for (const auto& server : info.servers()) proxies.append(ProxyToJson(server));
    list.append(entry);
  }
  return Write(out);
}

// Returns false with `map` untouched if the text or its cache_list does not read. After that the
// map is replaced, not merged, and a malformed entry is skipped without failing the rest.
bool TextToHostCache(const std::string& text, HostCacheMap& map) {
  Json::Value in;
  if (!Read(text, in)) return false;
  const Json::Value& list = in["cache_list"];
  if (!list.isArray()) return false;
  map.clear();
  for (const Json::Value& entry : list) {
    if (!entry.isObject() || !entry["host"].isString() || !entry["proxy_host"].isString() ||
        !entry["proxy_port"].isInt() || !entry["proxy_type"].isInt()) {
      continue;
    }
    VorlProxy::ProxyInfo info;
    const Json::Value& proxies = entry["proxies"];
    if (proxies.isArray() && !proxies.empty()) {
      for (const Json::Value& p : proxies) {
        VorlProxy::ProxyServer server;
        if (JsonToProxy(p, server) && server.is_valid()) info.AddServer(server);
      }
    }
    // Reached when `proxies` gave no usable server, as with a writer that sends the first server
    // alone. Its members are rebuilt as a server object so that JsonToProxy applies the same
    // scheme and port checks.
    if (info.is_empty()) {
      const int type = entry["proxy_type"].asInt();
      const int port = entry["proxy_port"].asInt();
      const std::string host = entry["proxy_host"].asString();
      VorlProxy::ProxyServer server;
      Json::Value first;
      first["scheme"] = type;
      first["host"] = host;
      first["port"] = port;
      if (type != kHostCacheDirectType && !host.empty() && JsonToProxy(first, server)) {
        info.SetSingleServer(server);
      } else {
        info.SetDirect();
      }
    }
    // A new ProxyInfo starts at -1, which would keep this answer from becoming a proxy list.
    info.status = 0;
    // If a host occurs twice in the text, the later entry wins.
    map[entry["host"].asString()] = info;
  }
  return true;
}

// ---- the DAL mode object ---------------------------------------------------------------------

wDALProxyInfoMode_legacy::wDALProxyInfoMode_legacy(bool synchronised) : synchronised_(synchronised) {
  // The default is not marked received here, so it is meant for GetSyncData, which sends values
  // whether or not they were received.
  host_cache_enabled_.value = true;
  if (synchronised_ && !IPCHelper::AddSink(kProxyInfoModeId, this)) {
    WLOG(2, "DalModeAdd1", << "wDALProxyInfoMode_legacy: the data sync is unavailable; this process keeps its own copy");
  }
}

wDALProxyInfoMode_legacy::~wDALProxyInfoMode_legacy() {
  if (synchronised_) IPCHelper::RemoveSink(kProxyInfoModeId, this);
}

// Ids come from one counter for all keys, yet RemoveListener still needs the key the callback was
// added with, because it searches that key's list alone.
int wDALProxyInfoMode_legacy::AddListener(const std::string& key, Listener callback) {
  Vek::CAutoLock guard(listener_lock_);
  const int id = next_listener_id_++;
  listeners_[key].emplace_back(id, std::move(callback));
  return id;
}

bool wDALProxyInfoMode_legacy::RemoveListener(const std::string& key, int id) {
  Vek::CAutoLock guard(listener_lock_);
  auto it = listeners_.find(key);
  if (it == listeners_.end()) return false;
  const size_t before = it->second.size();
  it->second.remove_if([id](const auto& entry) { return entry.first == id; });
  return it->second.size() != before;
}

// Runs the callbacks registered under kProxyInfoModeId and hands them `key`, the field that was
// updated, as argument. They run with listener_lock_ held, so a RemoveListener on another thread
// waits until they have returned.
void wDALProxyInfoMode_legacy::NotifyListeners(const std::string& key) {
  Vek::CAutoLock guard(listener_lock_);
  auto it = listeners_.find(kProxyInfoModeId);
  if (it == listeners_.end()) return;
  for (auto& [id, callback] : it->second) callback(key);
}

// Without synchronisation nothing is sent, and the push methods change this object's copy alone.
void wDALProxyInfoMode_legacy::Send(const std::string& key, const std::string& operation_text) {
  if (synchronised_) IPCHelper::SyncData(kProxyInfoModeId, key, operation_text, -1);
}

// send_lock_ spans storing and sending, so messages leave in the order in which the values were
// stored. lock_ covers the store alone, which lets readers and ApplyConfig run during the send.
// The value is not marked received here; that is left to ApplyConfig.
void wDALProxyInfoMode_legacy::PushConfig(const VorlProxy::ProxyConfig& config) {
  Vek::CAutoLock order(send_lock_);
  {
    Vek::CAutoLock guard(lock_);
    config_.value = std::make_unique<VorlProxy::ProxyConfig>(config);
    config_.value->setPacContent(config.getPacContent());
  }
  Send(Key(kProxyConfigField), Write(Operation(kOpUpdateConfig, "config", ProxyConfigToText(config))));
}

// False, with `config` untouched, until ApplyConfig has taken a config. From then on it also
// returns what PushConfig stores, since both write the same value.
bool wDALProxyInfoMode_legacy::GetSharedConfig(VorlProxy::ProxyConfig& config) {
  Vek::CAutoLock guard(lock_);
  if (!config_.received || !config_.value) return false;
  config = *config_.value;
  config.setPacContent(config_.value->getPacContent());
  return true;
}

// nullopt means that no script text has arrived. A received empty text comes back as an empty
// string, which GetPacContent treats like none.
std::optional<std::string> wDALProxyInfoMode_legacy::SharedPacContent() {
  Vek::CAutoLock guard(lock_);
  if (pac_content_.received) return pac_content_.value;
  return std::nullopt;
}
std::optional<std::string> wDALProxyInfoMode_legacy::SharedPacUrl() {
  Vek::CAutoLock guard(lock_);
  if (pac_url_.received) return pac_url_.value;
  return std::nullopt;
}
std::optional<bool> wDALProxyInfoMode_legacy::SharedAutoDetect() {
  Vek::CAutoLock guard(lock_);
  if (auto_detect_.received) return auto_detect_.value;
  return std::nullopt;
}
std::optional<bool> wDALProxyInfoMode_legacy::SharedFFAutoDetect() {
  Vek::CAutoLock guard(lock_);
  if (ff_auto_detect_.received) return ff_auto_detect_.value;
  return std::nullopt;
}

void wDALProxyInfoMode_legacy::PushPacSocksFlag(bool has_socks) {
  Vek::CAutoLock order(send_lock_);
  {
    Vek::CAutoLock guard(lock_);
    pac_socks_.value = has_socks;
  }
  Send(Key(kProxyConfigField, "_pac_socks"), Write(Operation(kOpSetPacSocks, "hasSocks", FlagText(has_socks))));
}

bool wDALProxyInfoMode_legacy::GetSharedPacSocksFlag(bool& has_socks) {
  Vek::CAutoLock guard(lock_);
  if (!pac_socks_.received) return false;
  has_socks = pac_socks_.value;
  return true;
}

// Sends the whole map each time. A receiver replaces its copy with it, so a host absent from `map`
// disappears there too.
void wDALProxyInfoMode_legacy::PushHostCacheMap(const HostCacheMap& map) {
  Vek::CAutoLock order(send_lock_);
  {
    Vek::CAutoLock guard(lock_);
    host_cache_.value = map;
  }
  Send(Key(kProxyHostCacheField), Write(Operation(kOpUpdateHostCache, "cacheMap", HostCacheToText(map))));
}

bool wDALProxyInfoMode_legacy::GetSharedHostCacheMap(HostCacheMap& map) {
  Vek::CAutoLock guard(lock_);
  if (!host_cache_.received) return false;
  map = host_cache_.value;
  return true;
}

void wDALProxyInfoMode_legacy::PushHostCacheEnabled(bool enabled) {
  Vek::CAutoLock order(send_lock_);
  {
    Vek::CAutoLock guard(lock_);
    host_cache_enabled_.value = enabled;
  }
  Send(Key(kProxyHostCacheField, "_enabled"),
       Write(Operation(kOpSetHostCacheEnabled, "enabled", FlagText(enabled))));
}

bool wDALProxyInfoMode_legacy::GetSharedHostCacheEnabled(bool& enabled) {
  Vek::CAutoLock guard(lock_);
  if (!host_cache_enabled_.received) return false;
  enabled = host_cache_enabled_.value;
  return true;
}

// Builds the snapshot that SetSyncData reads: field keys mapped to the operations a live update
// would carry. lock_ is held throughout, so the values belong to one moment. Values that were
// never set are included with their defaults.
std::string wDALProxyInfoMode_legacy::GetSyncData() {
  Vek::CAutoLock guard(lock_);
  Json::Value out;
  const VorlProxy::ProxyConfig empty;
  const VorlProxy::ProxyConfig& config = config_.value ? *config_.value : empty;
  out[Key(kProxyConfigField)] = Operation(kOpUpdateConfig, "config", ProxyConfigToText(config));
  out[Key(kProxyConfigField, "_pac_content")] = Operation(kOpSetPacContent, "content", pac_content_.value);
  out[Key(kProxyConfigField, "_pac_url")] = Operation(kOpSetPacUrl, "url", pac_url_.value);
  out[Key(kProxyConfigField, "_pac_socks")] = Operation(kOpSetPacSocks, "hasSocks", FlagText(pac_socks_.value));
  out[Key(kProxyConfigField, "_auto_detect")] =
      Operation(kOpSetAutoDetect, "enabled", FlagText(auto_detect_.value));
  out[Key(kProxyConfigField, "_ff_auto_detect")] =
      Operation(kOpSetFFAutoDetect, "ffAutoDetect", FlagText(ff_auto_detect_.value));
  out[Key(kProxyHostCacheField)] = Operation(kOpUpdateHostCache, "cacheMap", HostCacheToText(host_cache_.value));
  out[Key(kProxyHostCacheField, "_enabled")] =
      Operation(kOpSetHostCacheEnabled, "enabled", FlagText(host_cache_enabled_.value));
  return Write(out);
}

// Passes each operation of a snapshot to the Apply methods, turned back into text because those
// parse text. A value taken this way counts as received even if the sender only had its default.
// Listeners are not called.
void wDALProxyInfoMode_legacy::SetSyncData(const std::string& data) {
  Json::Value in;
  if (!Read(data, in)) {
    WLOG(2, "DalModeSnp1", << "wDALProxyInfoMode_legacy::SetSyncData ignores a snapshot that does not read");
    return;
  }
  for (const char* suffix : {"", "_pac_content", "_pac_url", "_pac_socks", "_auto_detect", "_ff_auto_detect"}) {
    const std::string key = Key(kProxyConfigField, suffix);
    // An absent key yields null and is skipped, so a snapshot with fewer fields leaves the other
    // values alone.
    if (in[key].isObject()) ApplyConfig(key, Write(in[key]));
  }
  for (const char* suffix : {"", "_enabled"}) {
    const std::string key = Key(kProxyHostCacheField, suffix);
    if (in[key].isObject()) ApplyHostCache(key, Write(in[key]));
  }
}

// Routes an update by the prefix of its key, applies it, then tells the listeners. The Apply
// methods have released lock_ by then, so a callback can read the new value through the getters.
// Listeners are told even if the data was refused and nothing changed.
void wDALProxyInfoMode_legacy::OnSyncData(const std::string& mode_id, const std::string& key, const std::string& data) {
  if (mode_id != kProxyInfoModeId) return;
  // The suffixed keys are routed too, so single-flag updates reach the other processes' copies.
  if (key.rfind(kProxyHostCacheField, 0) == 0) {
    ApplyHostCache(key, data);
  } else if (key.rfind(kProxyConfigField, 0) == 0) {
    ApplyConfig(key, data);
  }
  NotifyListeners(key);
}

// The operation name picks the value to set; the key is not looked at. Text that does not read, an
// unknown name or a missing argument changes nothing.
void wDALProxyInfoMode_legacy::ApplyConfig(const std::string& /*key*/, const std::string& data) {
  Json::Value op;
  if (!Read(data, op) || !op["operation"].isString()) return;
  const std::string name = op["operation"].asString();
  Vek::CAutoLock guard(lock_);
  if (name == kOpUpdateConfig && op["config"].isString()) {
    // Parsed into a new object first, so config text that does not read leaves the former value
    // and its received mark in place.
    auto config = std::make_unique<VorlProxy::ProxyConfig>();
    if (TextToProxyConfig(op["config"].asString(), *config)) {
      config_.value = std::move(config);
      config_.received = true;
    }
  } else if (name == kOpSetPacContent && op["content"].isString()) {
    pac_content_ = {op["content"].asString(), true};
  } else if (name == kOpSetPacUrl && op["url"].isString()) {
    pac_url_ = {op["url"].asString(), true};
  } else if (name == kOpSetPacSocks && op.isMember("hasSocks")) {
    pac_socks_ = {ReadFlag(op["hasSocks"]), true};
  } else if (name == kOpSetAutoDetect && op.isMember("enabled")) {
    auto_detect_ = {ReadFlag(op["enabled"]), true};
  } else if (name == kOpSetFFAutoDetect && op.isMember("ffAutoDetect")) {
    ff_auto_detect_ = {ReadFlag(op["ffAutoDetect"]), true};
  }
}

// Works like ApplyConfig for the two host cache operations; a map that reads replaces the former
// one as a whole.
void wDALProxyInfoMode_legacy::ApplyHostCache(const std::string& /*key*/, const std::string& data) {
  Json::Value op;
  if (!Read(data, op) || !op["operation"].isString()) return;
  const std::string name = op["operation"].asString();
  Vek::CAutoLock guard(lock_);
  if (name == kOpUpdateHostCache && op["cacheMap"].isString()) {
    HostCacheMap map;
    if (TextToHostCache(op["cacheMap"].asString(), map)) host_cache_ = {std::move(map), true};
  } else if (name == kOpSetHostCacheEnabled && op.isMember("enabled")) {
    host_cache_enabled_ = {ReadFlag(op["enabled"]), true};
  }
}

}  // namespace ns_dal

namespace QXProxy {

// ---- host cache mode -------------------------------------------------------------------------

bool qxProxyHostCacheMode_legacy::IsEnabled() {
  // The DAL object is called with this lock held, which fixes the order: mode first, then DAL.
  // Code holding the DAL's lock_ must therefore not call into a mode.
  Vek::CAutoLock guard(lock_);
  bool shared = true;
  if (dal_ && dal_->GetSharedHostCacheEnabled(shared)) return shared;
  return enabled_;
}

void qxProxyHostCacheMode_legacy::SetEnabled(bool enabled) {
  // Keeps concurrent calls from pushing in another order than they set enabled_. The push uses its
  // own shared_ptr after lock_ is released, so an AttachDAL meanwhile cannot destroy the object in
  // use.
  Vek::CAutoLock order(push_lock_);
  std::shared_ptr<ns_dal::wDALProxyInfoMode_legacy> dal;
  {
    Vek::CAutoLock guard(lock_);
    enabled_ = enabled;
    dal = dal_;
  }
  if (dal) dal->PushHostCacheEnabled(enabled);
}

// Searches one map only: the shared one once received, otherwise local_. A host missing from the
// shared map is a miss even if local_ has it, and `info` is then untouched.
bool qxProxyHostCacheMode_legacy::Lookup(const std::string& host_key, VorlProxy::ProxyInfo& info) {
  Vek::CAutoLock guard(lock_);
  ns_dal::HostCacheMap shared;
  // The condition fills `shared` as a side effect; it lives as long as this function, so the
  // pointer stays valid up to the copy into `info`.
  const ns_dal::HostCacheMap* map = dal_ && dal_->GetSharedHostCacheMap(shared) ? &shared : &local_;
  auto it = map->find(host_key);
  if (it == map->end()) return false;
  info = it->second;
  return true;
}

void qxProxyHostCacheMode_legacy::Store(const std::string& host_key, const VorlProxy::ProxyInfo& info) {
  ChangeAndPush([&](ns_dal::HostCacheMap& local) { local[host_key] = info; });
}

void qxProxyHostCacheMode_legacy::ClearCache() {
  ChangeAndPush([](ns_dal::HostCacheMap& local) { local.clear(); });
}

void qxProxyHostCacheMode_legacy::AssignMap(const ns_dal::HostCacheMap& map) {
  ChangeAndPush([&](ns_dal::HostCacheMap& local) { local = map; });
}

// Applies `change` to local_ and pushes the resulting map. push_lock_ spans both steps: if thread
// A stores one host and then B a second, B's map holds both and has to be sent last, or the DAL
// would end up with A's older map.
void qxProxyHostCacheMode_legacy::ChangeAndPush(const std::function<void(ns_dal::HostCacheMap&)>& change) {
  Vek::CAutoLock order(push_lock_);
  std::shared_ptr<ns_dal::wDALProxyInfoMode_legacy> dal;
  ns_dal::HostCacheMap copy;
  {
    Vek::CAutoLock guard(lock_);
    change(local_);
    dal = dal_;
    if (dal) copy = local_;
  }
  if (dal) dal->PushHostCacheMap(copy);
}

// Attaching pushes nothing; entries already in local_ go out with the next change.
void qxProxyHostCacheMode_legacy::AttachDAL(std::shared_ptr<ns_dal::wDALProxyInfoMode_legacy> dal) {
  Vek::CAutoLock guard(lock_);
  dal_ = std::move(dal);
}

// ---- configuration mode ----------------------------------------------------------------------

VorlProxy::ProxyConfig& qxProxyConfigMode_legacy::LocalLocked() {
  if (!local_) local_ = std::make_unique<VorlProxy::ProxyConfig>();
  return *local_;
}

// Same steps as in the host cache mode, with the script text copied separately. SetConfig and
// ClearPacContent call this with push_lock_ already held, so that lock must allow re-entry by its
// owner.
void qxProxyConfigMode_legacy::ChangeAndPush(const std::function<void(VorlProxy::ProxyConfig&)>& change) {
  Vek::CAutoLock order(push_lock_);
  std::shared_ptr<ns_dal::wDALProxyInfoMode_legacy> dal;
  VorlProxy::ProxyConfig copy;
  {
    Vek::CAutoLock guard(lock_);
    change(LocalLocked());
    dal = dal_;
    if (dal) {
      copy = *local_;
      copy.setPacContent(local_->getPacContent());
    }
  }
  if (dal) dal->PushConfig(copy);
}

// Chooses what a getter reads: the shared config, copied into `shared_copy`, or else local_, which
// may be null. Call with lock_ held, and use the pointer only while the lock is held and
// `shared_copy` exists.
const VorlProxy::ProxyConfig* qxProxyConfigMode_legacy::ReadableLocked(VorlProxy::ProxyConfig& shared_copy,
                                                                         bool& from_shared) {
  from_shared = dal_ && dal_->GetSharedConfig(shared_copy);
  if (from_shared) return &shared_copy;
  return local_.get();
}

bool qxProxyConfigMode_legacy::GetConfig(VorlProxy::ProxyConfig& config) {
  Vek::CAutoLock guard(lock_);
  VorlProxy::ProxyConfig shared;
  bool from_shared = false;
  const VorlProxy::ProxyConfig* source = ReadableLocked(shared, from_shared);
  if (source == nullptr) return false;
  if (from_shared) {
    // Takes the shared config over into local_, so a later setter changes one field of it and
    // pushes the rest unchanged. `source` points to `shared` here, so replacing local_ does not
    // affect it.
    LocalLocked() = shared;
    local_->setPacContent(shared.getPacContent());
  }
  config = *source;
  config.setPacContent(source->getPacContent());
  return true;
}

// Does nothing if local_ already holds the same settings. Equals leaves out the script text, hence
// the second comparison, and the id, so a config that differs in its id alone is neither stored
// nor pushed.
bool qxProxyConfigMode_legacy::SetConfig(const VorlProxy::ProxyConfig& config) {
  // Held across the comparison and the change, so no other setter gets in between.
  Vek::CAutoLock order(push_lock_);
  {
    Vek::CAutoLock guard(lock_);
    if (local_ && local_->Equals(config) && local_->getPacContent() == config.getPacContent()) return true;
  }
  ChangeAndPush([&](VorlProxy::ProxyConfig& local) {
    local = config;
    local.setPacContent(config.getPacContent());
  });
  return true;
}

// reset() keeps the script text in local_, while the pushed config is a default one without any. A
// missing local_ is not created, but the push still goes out.
void qxProxyConfigMode_legacy::ResetConfig() {
  Vek::CAutoLock order(push_lock_);
  std::shared_ptr<ns_dal::wDALProxyInfoMode_legacy> dal;
  {
    Vek::CAutoLock guard(lock_);
    if (local_) local_->reset();
    dal = dal_;
  }
  if (dal) dal->PushConfig(VorlProxy::ProxyConfig());
}

// Without a config or rules the answer is a default-constructed server.
VorlProxy::ProxyServer qxProxyConfigMode_legacy::GetHttpProxy() {
  Vek::CAutoLock guard(lock_);
  VorlProxy::ProxyConfig shared;
  bool from_shared = false;
  const VorlProxy::ProxyConfig* source = ReadableLocked(shared, from_shared);
  if (source == nullptr) return {};
  const auto& rules = source->proxy_rules();
  if (rules.type == VorlProxy::ProxyConfig::ProxyRules::TYPE_SINGLE_PROXY) return rules.single_proxy;
  if (rules.type == VorlProxy::ProxyConfig::ProxyRules::TYPE_PROXY_PER_SCHEME) return rules.proxy_for_http;
  return {};
}

void qxProxyConfigMode_legacy::SetHttpProxy(const VorlProxy::ProxyServer& server) {
  ChangeAndPush([&](VorlProxy::ProxyConfig& local) {
    auto& rules = local.proxy_rules();
    // Cleared first, so an invalid server removes the HTTP proxy and leaves the rule type as it
    // is. A valid one switches to per-scheme rules; a single_proxy set earlier stays stored, but
    // GetHttpProxy no longer reads it.
    rules.proxy_for_http = VorlProxy::ProxyServer();
    if (server.is_valid()) {
      rules.proxy_for_http = server;
      rules.type = VorlProxy::ProxyConfig::ProxyRules::TYPE_PROXY_PER_SCHEME;
    }
  });
}

VorlProxy::ProxyServer qxProxyConfigMode_legacy::GetHttpsProxy() {
  Vek::CAutoLock guard(lock_);
  if (!local_ || local_->proxy_rules().type == VorlProxy::ProxyConfig::ProxyRules::TYPE_NO_RULES) return {};
  VorlProxy::ProxyConfig shared;
  bool from_shared = false;
  const VorlProxy::ProxyConfig* source = ReadableLocked(shared, from_shared);
  // `source` cannot be null: the test above has returned if local_ is missing, and ReadableLocked
  // falls back to local_.
  const auto& rules = source->proxy_rules();
  // With a shared config the choice goes by which server is valid, the HTTPS one before the single
  // one, and not by the rule type as below.
  if (from_shared) {
    if (rules.proxy_for_https.is_valid()) return rules.proxy_for_https;
    if (rules.single_proxy.is_valid()) return rules.single_proxy;
    return {};
  }
  if (rules.type == VorlProxy::ProxyConfig::ProxyRules::TYPE_SINGLE_PROXY) return rules.single_proxy;
  if (rules.type == VorlProxy::ProxyConfig::ProxyRules::TYPE_PROXY_PER_SCHEME) return rules.proxy_for_https;
  return {};
}

void qxProxyConfigMode_legacy::SetHttpsProxy(const VorlProxy::ProxyServer& server) {
  ChangeAndPush([&](VorlProxy::ProxyConfig& local) {
    auto& rules = local.proxy_rules();
    rules.proxy_for_https = VorlProxy::ProxyServer();
    if (server.is_valid()) {
      rules.proxy_for_https = server;
      rules.type = VorlProxy::ProxyConfig::ProxyRules::TYPE_PROXY_PER_SCHEME;
    }
  });
}

bool qxProxyConfigMode_legacy::GetAutoDetect() {
  Vek::CAutoLock guard(lock_);
  VorlProxy::ProxyConfig shared;
  bool from_shared = false;
  const VorlProxy::ProxyConfig* source = ReadableLocked(shared, from_shared);
  // The separately received flag counts only while no whole config has been received, since a
  // config carries its own value.
  if (!from_shared && dal_) {
    // Tests whether a flag has arrived, not what it says: a received false is returned and does
    // not fall through to local_.
    if (auto flag = dal_->SharedAutoDetect()) return *flag;
  }
  return source != nullptr && source->auto_detect();
}

void qxProxyConfigMode_legacy::SetAutoDetect(bool on) {
  ChangeAndPush([on](VorlProxy::ProxyConfig& local) { local.set_auto_detect(on); });
}

std::string qxProxyConfigMode_legacy::GetPacContent() {
  Vek::CAutoLock guard(lock_);
  VorlProxy::ProxyConfig shared;
  bool from_shared = false;
  ReadableLocked(shared, from_shared);
  // Sources are tried in turn: shared config, separately received text, local_. An empty text
  // counts as none and passes on to the next; GetPacUrl follows the same order.
  if (from_shared && !shared.getPacContent().empty()) return shared.getPacContent();
  if (dal_) {
    auto text = dal_->SharedPacContent();
    if (text && !text->empty()) return *text;
  }
  return local_ ? local_->getPacContent() : std::string();
}

void qxProxyConfigMode_legacy::SetPacContent(const std::string& content) {
  ChangeAndPush([&](VorlProxy::ProxyConfig& local) { local.setPacContent(content); });
}

void qxProxyConfigMode_legacy::ClearPacContent() {
  // Keeps the push of the config without script and that of the cleared flag together, with no
  // other setter's push between them. pac_socks_ is changed inside the lambda because that runs
  // under lock_, which guards it.
  Vek::CAutoLock order(push_lock_);
  ChangeAndPush([this](VorlProxy::ProxyConfig& local) {
    local.setPacContent(std::string());
    pac_socks_ = false;
  });
  std::shared_ptr<ns_dal::wDALProxyInfoMode_legacy> dal;
  {
    Vek::CAutoLock guard(lock_);
    dal = dal_;
  }
  if (dal) dal->PushPacSocksFlag(false);
}

std::string qxProxyConfigMode_legacy::GetPacUrl() {
  Vek::CAutoLock guard(lock_);
  VorlProxy::ProxyConfig shared;
  bool from_shared = false;
  ReadableLocked(shared, from_shared);
  if (from_shared && shared.has_pac_url()) return shared.pac_url().spec();
  if (dal_) {
    auto url = dal_->SharedPacUrl();
    if (url && !url->empty()) return *url;
  }
  return local_ ? local_->pac_url().spec() : std::string();
}

void qxProxyConfigMode_legacy::SetPacUrl(const std::string& url) {
  ChangeAndPush([&](VorlProxy::ProxyConfig& local) { local.set_pac_url(VorlProxy::GURL(url)); });
}

bool qxProxyConfigMode_legacy::GetFFAutoDetect() {
  Vek::CAutoLock guard(lock_);
  VorlProxy::ProxyConfig shared;
  bool from_shared = false;
  const VorlProxy::ProxyConfig* source = ReadableLocked(shared, from_shared);
  if (!from_shared && dal_) {
    if (auto flag = dal_->SharedFFAutoDetect()) return *flag;
  }
  return source != nullptr && source->IsFFAutoDetect();
}

void qxProxyConfigMode_legacy::SetFFAutoDetect(bool on) {
  ChangeAndPush([on](VorlProxy::ProxyConfig& local) { local.SetAsFFAutoDetect(on); });
}

bool qxProxyConfigMode_legacy::GetPacSocksFlag() {
  Vek::CAutoLock guard(lock_);
  bool shared = false;
  if (dal_ && dal_->GetSharedPacSocksFlag(shared)) return shared;
  return pac_socks_;
}

// The flag is not part of ProxyConfig, so this repeats the steps of ChangeAndPush with an
// operation of its own: change under lock_, then push with only push_lock_ still held.
void qxProxyConfigMode_legacy::SetPacSocksFlag(bool on) {
  Vek::CAutoLock order(push_lock_);
  std::shared_ptr<ns_dal::wDALProxyInfoMode_legacy> dal;
  {
    Vek::CAutoLock guard(lock_);
    pac_socks_ = on;
    dal = dal_;
  }
  if (dal) dal->PushPacSocksFlag(on);
}

void qxProxyConfigMode_legacy::AttachDAL(std::shared_ptr<ns_dal::wDALProxyInfoMode_legacy> dal) {
  Vek::CAutoLock guard(lock_);
  dal_ = std::move(dal);
}

// ---- the process-wide object -----------------------------------------------------------------

qxProxyInfoModeImpl_legacy::qxProxyInfoModeImpl_legacy()
    : host_cache_(std::make_shared<qxProxyHostCacheMode_legacy>()),
      config_(std::make_shared<qxProxyConfigMode_legacy>()),
      dal_(std::make_shared<ns_dal::wDALProxyInfoMode_legacy>(true)) {
  // Both modes work on the same DAL object. Before being attached they would answer from local
  // values and push nothing.
  host_cache_->AttachDAL(dal_);
  config_->AttachDAL(dal_);
}

// C++ initialises a function-local static once even if several threads arrive together, so callers
// share one object.
qxProxyInfoModeImpl_legacy& qxProxyInfoModeImpl_legacy::instance() {
  static qxProxyInfoModeImpl_legacy* object = new qxProxyInfoModeImpl_legacy();  // lives as long as the process
  return *object;
}

// Callbacks are kept in the DAL object and run from its OnSyncData; a setter of the modes does not
// call them itself.
int qxProxyInfoModeImpl_legacy::AddListener(const std::string& key, ns_dal::wDALProxyInfoMode_legacy::Listener callback) {
  return dal_ ? dal_->AddListener(key, std::move(callback)) : 0;
}

bool qxProxyInfoModeImpl_legacy::RemoveListener(const std::string& key, int id) {
  return dal_ ? dal_->RemoveListener(key, id) : false;
}

}  // namespace QXProxy
