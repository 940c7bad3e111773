/*
 * Checks an upload record against an ordered list of rules and reports the first one broken.
 * ErrorCode and ErrorText each run the whole check again, so their results belong together only if
 * the record does not change between the calls.
 */
#include "wNet/filexfer/upload/upload_url_parameters.h"

#include "wNet/filexfer/upload/upload_protocol.h"

namespace wXfer {

namespace {

struct Rule {
  int32_t code;
  // Points at a string literal, so a Rule can be returned by value without owning its text.
  const char* text;
};

// The first broken rule, in the order the host is told about them.
Rule FirstBrokenRule(const UploadUrlParameters& p) {
  if (p.url.empty() || !IsHttpUrl(p.url)) return {kUploadInvalidUrl, "Invalid URL"};
  if (p.source_kind == UploadUrlParameters::kSourceFile && p.path.empty()) {
    return {kUploadInvalidParameters, "File path is empty"};
  }
  if (p.source_kind == UploadUrlParameters::kSourceBuffer && p.data.empty()) {
    return {kUploadInvalidParameters, "Data buffer is empty"};
  }
  if (p.file_name.empty()) return {kUploadInvalidParameters, "Filename is not set"};
  if (!p.EncryptionOptionsValid()) return {kUploadInvalidEncryption, "Invalid encryption options"};
  // Either JID is enough, and without the flag neither is looked at.
  if (p.service_context_flag && p.service_context.user_jid.empty() && p.service_context.share_jid.empty()) {
    return {kUploadInvalidParameters, "Vorl context requires user_jid or share_jid"};
  }
  return {0, ""};
}

}  // namespace

bool UploadUrlParameters::EncryptionOptionsValid() const {
  // With encryption off, leftover modes or keys do not matter. With it on, mode 3 fails even with
  // both keys, as does mode 1 with an empty key_b.
  if (!encryption_on) return true;
  return (encryption_mode == 1 || encryption_mode == 2) && !key_a.empty() && !key_b.empty();
}

int32_t UploadUrlParameters::ErrorCode() const { return FirstBrokenRule(*this).code; }

std::string UploadUrlParameters::ErrorText() const { return FirstBrokenRule(*this).text; }

}  // namespace wXfer
