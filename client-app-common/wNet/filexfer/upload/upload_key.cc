/*
 * Derives the text that tells one upload from another and shortens it to a digest. MakeUploadKey
 * works from the parameters alone, while BuildUploadKey settles the channel and the tail first and
 * hands them to HashUploadKey. Both build service texts with ContextText and digest them with
 * DigestText, which answers an empty string on failure. Each caller reads that empty string as the
 * signal to use its own fallback.
 */
#include "wNet/filexfer/upload/upload_key.h"

#include <cinttypes>
#include <cstdio>

#include "veklib/string_number.h"
#include "veklib/utf8.h"
#include "wnetutils/vorl_crypto_util.h"

namespace wXfer {

namespace {

// The crypto utility's hex SHA-256 of `text`; empty when the utility is missing or fails.
std::string DigestText(const std::string& text) {
  Vek::IVorlCryptoUtil* crypto = GetWNetCryptoUtil();
  if (crypto == nullptr) return {};
  std::string digest;
  std::string hex;
  if (!crypto->Sha256(text.data(), text.size(), digest) || !crypto->HexEncode(digest, hex)) return {};
  return hex;
}

std::string ContextText(const std::string& userJid, const std::string& shareJid, int32_t channelType,
                        const std::string& url, const std::string& tail) {
  std::string text = userJid + "|" + shareJid + "|" + std::to_string(channelType) + "|" + url;
  if (!tail.empty()) text += "|" + tail;
  return text;
}

}  // namespace

std::string UploadUrlParameters::MakeUploadKey() const {
  const UploadUrlParameters& params = *this;
  // A key already set in the parameters wins and is returned as it stands, without a digest.
  if (!params.upload_key.empty()) return params.upload_key;
  std::string text;
  if (params.service_context_flag) {
    const UploadServiceContext& context = params.service_context;
    text = ContextText(context.user_jid, context.share_jid, params.channel_type, params.url, context.key_tail);
  } else if (params.source_kind == UploadUrlParameters::kSourceBuffer) {
    text = params.url + "|bytes_" + std::to_string(static_cast<uint64_t>(params.data.size()));
  } else {
    text = params.url + "|" + params.path.value();
  }
  std::string key = DigestText(text);
  return key.empty() ? text : key;
}

std::string BuildUploadKey(const Vek::CStringT<wchar_t>& id, const UploadServiceContext& context, int32_t channelType,
                           const std::string& url) {
  if (channelType == 0) channelType = ChannelFromUrl(url);
  // The context's tail replaces the id instead of joining it, so with a tail present two different
  // ids give the same key.
  const std::string tail = !context.key_tail.empty() ? context.key_tail : Vek::WideToUtf8(id.view());
  return HashUploadKey(context.user_jid, context.share_jid, channelType, url, tail);
}

std::string HashUploadKey(const std::string& userJid, const std::string& shareJid, int32_t channelType,
                          const std::string& url, const std::string& tail) {
  const std::string text = ContextText(userJid, shareJid, channelType, url, tail);
  std::string key = DigestText(text);
  if (!key.empty()) return key;
  // The offset basis and prime of 32-bit FNV-1a; the unsigned product wraps modulo 2^32, as the
  // algorithm needs.
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  // Sixteen digits and the closing NUL fill the 17 bytes exactly.
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(hash));
  return buffer;
}

int32_t ChannelFromUrl(std::string_view url) {
  constexpr std::string_view kKey = "channel=";
  const size_t at = url.find(kKey);
  if (at == std::string_view::npos) return 0;
  std::string_view value = url.substr(at + kKey.size());
  // Without "&" the find gives npos and substr keeps the rest, so "channel=7&x=1" and "channel=7"
  // both leave "7".
  value = value.substr(0, value.find('&'));
  int parsed = 0;
  return Vek::StringToInt(value, &parsed) ? parsed : 0;
}

}  // namespace wXfer
