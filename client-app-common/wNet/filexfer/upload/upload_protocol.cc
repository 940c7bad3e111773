/*
 * Holds the text side of the upload protocol: it checks strings, builds URLs and JSON bodies, and
 * turns a status and a body into a reply record. Nothing here sends anything or keeps state
 * between calls. Both reply parsers copy the body through KeepBody first, which enforces the size
 * bound, and then branch on the status. Replies outside 2xx go through FailedReplyText and
 * ParseServerError, and an init reply's id and path must pass the acceptance checks before it
 * counts as ok.
 */
#include "wNet/filexfer/upload/upload_protocol.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdio>
#include <exception>
#include <memory>

namespace wXfer {

namespace {

constexpr size_t kPartUrlBufferBytes = 1024;
constexpr int kJsonStackLimit = 64;

bool HasControl(std::string_view text) {
  // The bytes are taken as unsigned so that UTF-8 bytes from 0x80 up are not negative and do not
  // count as controls below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool EndsWith(std::string_view text, std::string_view ending) {
  return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    // Only the text is folded to lower case, so the prefix must be passed in lower case or it can
    // never match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string StatusText(int32_t status) { return "HTTP status: " + std::to_string(status); }

// Keeps a control reply's body; false (with the error) when it is over the bound.
bool KeepBody(std::string_view body, std::string& kept, std::string& error) {
  // An oversized body is not kept even in part: the reply's body stays empty and only the error
  // tells what happened.
  if (body.size() > kMaxControlReplyBytes) {
    error = "Response body too large";
    return false;
  }
  kept = std::string(body);
  return true;
}

// The error text of a reply outside 2xx: the server's message when its body gives one, else the
// status; the server's code goes to `serverCode`.
std::string FailedReplyText(int32_t status, std::string_view body, int32_t& serverCode);

}  // namespace

int32_t MapUploadStatus(int64_t httpStatus) {
  if (httpStatus >= 200 && httpStatus <= 299) return kUploadOk;
  if (httpStatus >= 500 && httpStatus <= 599) return kUploadServerError;
  switch (httpStatus) {
    case 401:
      return kUploadUnauthorised;
    case 403:
      return kUploadForbidden;
    case 404:
      return kUploadNotFound;
    case 409:
      return kUploadConflict;
    case 413:
      return kUploadFileTooLarge;
    default:
      return kUploadOtherFailure;
  }
}

bool IsAcceptableUploadId(std::string_view id) {
  return !id.empty() && id.size() <= kMaxUploadIdBytes && !HasControl(id);
}

bool IsAcceptableServerPath(std::string_view path) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it and NUL would pass.
  return path.size() <= kMaxServerPathBytes && path.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsAcceptableEtag(std::string_view etag) { return etag.size() <= kMaxEtagBytes && !HasControl(etag); }

bool IsHttpUrl(std::string_view url) {
  size_t rest = 0;
  if (StartsWithNoCase(url, "http://")) {
    rest = 7;
  } else if (StartsWithNoCase(url, "https://")) {
    rest = 8;
  } else {
    return false;
  }
  if (HasControl(url) || url.find(' ') != std::string_view::npos) return false;
  // With no delimiter the count becomes npos minus rest, which is still past the end, and substr
  // clamps it to the remaining text.
  const std::string_view authority = url.substr(rest, url.find_first_of("/?#", rest) - rest);
  const size_t at = authority.rfind('@');
  const std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return !hostPort.empty() && hostPort.front() != ':';
}

std::string PercentEncodeQueryValue(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string MakeBaseUrl(std::string_view url) {
  std::string_view base = url.substr(0, url.find('?'));
  if (EndsWith(base, "/vorlfile/upload")) {
    base.remove_suffix(std::string_view("/vorlfile/upload").size());
  } else if (EndsWith(base, "/upload")) {
    base.remove_suffix(std::string_view("/upload").size());
  }
  return std::string(base);
}

std::string AppendQuery(std::string_view base, std::string_view path, const std::map<std::string, std::string>& query) {
  std::string url(base);
  url += path;
  // The first pair gets "?" and the later ones "&"; an empty query leaves the URL without either.
  // Keys are written as they are, so callers must pass names that need no encoding.
  char separator = '?';
  for (const auto& [key, value] : query) {
    url.push_back(separator);
    url += key;
    url.push_back('=');
    url += PercentEncodeQueryValue(value);
    separator = '&';
  }
  return url;
}

std::string MakePartUrl(std::string_view url, std::string_view uploadId, int32_t partNumber, bool withPartNumber,
                        bool validate) {
  if (url.empty() || uploadId.empty() || partNumber <= 0) return {};
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return {};
  const std::string scheme(url.substr(0, schemeEnd));
  const size_t hostStart = schemeEnd + 3;
  const size_t hostEnd = url.find_first_of("/?#", hostStart);
  const std::string host(url.substr(hostStart, hostEnd == std::string_view::npos ? std::string_view::npos
                                                                                  : hostEnd - hostStart));
  // Encoding can triple the length, so an id of 256 bytes may take 768 of the buffer's 1024.
  const std::string id = PercentEncodeQueryValue(uploadId);
  char buffer[kPartUrlBufferBytes];
  const int written =
      withPartNumber
          ? std::snprintf(buffer, sizeof(buffer), "%s://%s%s?%s=%d&%s=%s", scheme.c_str(), host.c_str(), kPartsPath,
                          kQueryPartNumber, partNumber, kQueryUploadId, id.c_str())
          : std::snprintf(buffer, sizeof(buffer), "%s://%s%s?%s=%s", scheme.c_str(), host.c_str(), kPartsPath,
                          kQueryUploadId, id.c_str());
  // snprintf returns the length the full text would need, without the NUL, so 1024 or more means
  // the text was cut. A cut URL would carry a shortened upload id, hence the empty result.
  if (written < 0 || static_cast<size_t>(written) >= sizeof(buffer)) return {};
  std::string result(buffer, static_cast<size_t>(written));
  if (validate && partNumber == 1) result += kValidateSuffix;
  return result;
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["commentStyle"] = "None";
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

bool ParseJsonObject(std::string_view text, Json::Value& out, size_t maxBytes, std::string* errors) {
  // This early return leaves both `out` and `errors` untouched; a caller that wants a message for
  // it must supply one.
  if (text.empty() || text.size() > maxBytes) return false;
  Json::CharReaderBuilder builder;
  // Bounds the nesting of the text, so that deeply nested input ends in an exception caught below
  // and not in deep recursion.
  builder["stackLimit"] = kJsonStackLimit;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string readerErrors;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &out, &readerErrors);
  } catch (const std::exception& e) {  // jsoncpp throws past its nesting limit
    readerErrors = e.what();
    parsed = false;
  }
  if (errors != nullptr) *errors = readerErrors;
  // Valid JSON that is not an object, such as an array, fails here with no reader error;
  // ParseInitReplyText then reports "not an object".
  return parsed && out.isObject();
}

std::string MakeInitBody(const InitBodyFields& fields) {
  Json::Value body(Json::objectValue);
  body["fileName"] = fields.file_name;
  body["length"] = Json::Int64(fields.length);
  if (!fields.content_type.empty()) body["contentType"] = fields.content_type;
  body["channelType"] = fields.channel_type;
  body["shareJid"] = fields.share_jid;
  body["guid"] = fields.guid;
  if (!fields.user_jid.empty()) body["userJid"] = fields.user_jid;
  if (!fields.digest.empty()) body["digest"] = fields.digest;
  if (fields.validate) body["validate"] = true;
  return CompactJson(body);
}

std::string MakeCompleteBody(const std::map<int32_t, std::string>& etags, std::string_view metadata) {
  Json::Value body(Json::objectValue);
  Json::Value tags(Json::objectValue);
  // JSON member names are strings, so part 2 is stored under "2". jsoncpp orders them as text,
  // which puts "10" before "2" in the output; the numeric order of the map is not kept.
  for (const auto& [part, etag] : etags) tags[std::to_string(part)] = etag;
  body["etags"] = tags;
  body["metadata"] = std::string(metadata);
  return CompactJson(body);
}

std::string MakeAbortBody() {
  Json::Value body(Json::objectValue);
  body["reason"] = kAbortReason;
  return CompactJson(body);
}

std::string MakeFileMetaValue(std::string_view ownerId, std::string_view ownerType) {
  if (ownerId.empty() || ownerType.empty()) return {};
  Json::Value meta(Json::objectValue);
  meta["ownerId"] = std::string(ownerId);
  meta["ownerType"] = std::string(ownerType);
  return CompactJson(meta);
}

int32_t ParseServerError(std::string_view body, std::string& message) {
  Json::Value value;
  if (!ParseJsonObject(body, value)) return 0;
  // Indexing a non-const value adds a null member when the name is absent, so the type tests below
  // cover absent and mistyped members alike. `message` is written only for a string and otherwise
  // keeps what the caller had in it.
  const Json::Value& text = value["message"];
  if (text.isString()) message = text.asString();
  const Json::Value& code = value["code"];
  return code.isInt() ? code.asInt() : 0;
}

// Settles the reply in order: size, failed status, 201, empty body, JSON, then the members. Each
// step that ends the reading returns at once, and `ok` stays false unless a success branch sets
// it. The kept body remains in the reply when a later step fails.
InitReply ParseInitReplyText(int32_t httpStatus, std::string_view body) {
  InitReply reply;
  reply.http_status = httpStatus;
  if (!KeepBody(body, reply.body, reply.error)) return reply;
  if (httpStatus < 200 || httpStatus > 299) {
    reply.error = FailedReplyText(httpStatus, body, reply.server_code);
    return reply;
  }
  // Has to come before the empty-body test, because a 201 is accepted without a body and leaves
  // upload_id empty. Callers therefore can't take `ok` to mean that there is an id.
  if (httpStatus == 201) {
    reply.ok = true;
    return reply;
  }
  if (body.empty()) {
    reply.error = "Empty response body";
    return reply;
  }
  Json::Value value;
  std::string errors;
  if (!ParseJsonObject(body, value, kMaxControlReplyBytes, &errors)) {
    reply.error = "Failed to parse JSON response: " + (errors.empty() ? std::string("not an object") : errors);
    return reply;
  }
  // A member that is absent or not a string leaves its field empty, so a numeric "uploadid" is
  // reported as missing, not as invalid.
  const auto take = [&](const char* key, std::string& out) {
    const Json::Value& member = value[key];
    if (member.isString()) out = member.asString();
  };
  take("uploadid", reply.upload_id);
  take("path", reply.path);
  take("metadata", reply.metadata);
  take("expires_at", reply.expires_at);
  // Emptiness is tested on its own first, since IsAcceptableUploadId refuses an empty id too and
  // the error would then read "Invalid".
  if (reply.upload_id.empty()) {
    reply.error = "Missing uploadid in response";
  } else if (!IsAcceptableUploadId(reply.upload_id)) {
    reply.error = "Invalid uploadid in response";
  } else if (!IsAcceptableServerPath(reply.path)) {
    reply.error = "Invalid path in response";
  } else {
    reply.ok = true;
  }
  return reply;
}

// Success depends on the status and the size bound alone; the body of a 2xx reply is kept for the
// caller but not parsed.
CompleteReplyStatus ParseCompleteReplyText(int32_t httpStatus, std::string_view body) {
  CompleteReplyStatus reply;
  reply.http_status = httpStatus;
  if (!KeepBody(body, reply.body, reply.error)) return reply;
  if (httpStatus >= 200 && httpStatus <= 299) {
    reply.ok = true;
    return reply;
  }
  reply.error = FailedReplyText(httpStatus, body, reply.server_code);
  return reply;
}

namespace {

std::string FailedReplyText(int32_t status, std::string_view body, int32_t& serverCode) {
  std::string message;
  // `serverCode` is left alone for an empty body, so it keeps the 0 that the reply record starts
  // with. `message` starts empty, and an empty or absent server message therefore falls back to
  // the status text.
  if (!body.empty()) serverCode = ParseServerError(body, message);
  return message.empty() ? StatusText(status) : message;
}

}  // namespace

}  // namespace wXfer
