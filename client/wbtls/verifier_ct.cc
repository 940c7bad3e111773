// Certificate transparency of a verified chain.
#include <openssl/err.h>

#include <set>

#include "wbtls/ct.h"
#include "wbtls/verifier.h"

namespace wbtls {
namespace {

// Platform verdicts on certificate transparency.
constexpr int32_t kPlatformCTUnknown = 0;
constexpr int32_t kPlatformCTCompliant = 1;
constexpr int32_t kPlatformCTNotCompliant = 2;
// Valid SCTs that make a connection compliant by the library's own count.
constexpr int32_t kRequiredValidSCTs = 2;

}  // namespace

// Besides counting, this writes a verdict into each record of status_->scts_. The early returns of
// 0 happen before that loop and leave the records' verdicts untouched.
int32_t Verifier::validSCTs() {
  auto ctx = makeCTPolicyEvalContext();
  if (ctx.IsError() || status_ == nullptr) return 0;
  const CertificateChain chain = status_->chain_;
  // The policy context needs the leaf and its issuer, taken as certificates 0 and 1: the signature
  // of an embedded SCT covers a hash of the issuer's key. A chain of one certificate therefore
  // counts nothing.
  if (chain.Size() < 2) return 0;
  if (CT_POLICY_EVAL_CTX_set1_cert(ctx.Value().get(), chain.Certificates()[0].X509().get()) != 1 ||
      CT_POLICY_EVAL_CTX_set1_issuer(ctx.Value().get(), chain.Certificates()[1].X509().get()) != 1) {
    ERR_clear_error();
    return 0;
  }
  // One SCT delivered twice (say embedded and in the TLS extension) counts once.
  std::set<Bytes> valid;
  // The reference matters, because the status must land in the stored record and not in a copy.
  for (auto& record : status_->scts_) {
    int r = SCT_validate(record.handle.get(), ctx.Value().get());
    if (r == 1) {
      record.validation_status = SCTRecord::kValid;
      // The set is keyed on the raw bytes: three valid records of which two are identical give a
      // count of 2.
      valid.insert(record.raw);
    } else {
      record.validation_status = SCTRecord::kInvalid;
      WBTLS_ROUTINE("validSCTs: sct failed: log: " + record.log_name + " msg: " + MakeSSLError(r)->Message());
    }
  }
  // Failed validations can leave entries in the thread's OpenSSL error queue, which SSL_get_error
  // consults, so they are removed before the handshake goes on.
  ERR_clear_error();
  return static_cast<int32_t>(valid.size());
}

// Without a policy, or with one other than Enforce, the answer is false whatever the root or the
// platform verdict.
bool Verifier::effectiveCTPolicy(int32_t platform_ct_result) const {
  auto policy = config_.CTPolicy();
  if (!policy.has_value() || *policy != EnforcementPolicy::Enforce) return false;
  return (status_ != nullptr && status_->webpki_root_) || platform_ct_result != kPlatformCTUnknown;
}

Status Verifier::checkCT(const std::vector<Bytes>& scts, const std::vector<int32_t>& sources,
                         int32_t platform_ct_result) {
  if (status_ == nullptr) return MakeError("no connection record");
  // Records of an earlier call must not be counted again.
  status_->scts_.clear();
  for (size_t i = 0; i < scts.size(); ++i) {
    auto record = parseSCT(scts[i], i < sources.size() ? sources[i] : SCT_SOURCE_UNKNOWN);
    if (record.IsError()) {
      WBTLS_WARNING("checkCT: sct unable to create: " + record.GetError()->Message());
      // An SCT that cannot be parsed is dropped with a warning and does not fail the check by
      // itself; it only cannot add to the count.
      continue;
    }
    status_->scts_.push_back(record.TakeValue());
  }
  // Runs even when the platform has a verdict, since it also fills in the validation status of
  // each record.
  int32_t num_valid = validSCTs();
  switch (platform_ct_result) {
    case kPlatformCTCompliant:
      WBTLS_ROUTINE("checkCT: using enable result from platform");
      status_->is_ct_enabled_ = true;
      break;
    case kPlatformCTNotCompliant:
      WBTLS_ROUTINE("checkCT: using disabled result from platform");
      status_->is_ct_enabled_ = false;
      break;
    case kPlatformCTUnknown:
      WBTLS_ROUTINE("checkCT: unknown platform result, doing own check: numValidSCTs: " + std::to_string(num_valid));
      // Two distinct valid SCTs set the flag; one, or the same one delivered twice, does not.
      status_->is_ct_enabled_ = num_valid >= kRequiredValidSCTs;
      break;
    default:
      break;
  }
  WBTLS_ROUTINE(std::string("checkCT: is_ct_enabled_: ") + (status_->is_ct_enabled_ ? "1" : "0"));
  // The flag is recorded by now, so a permissive connection still reports its CT state; the policy
  // decides only whether a missing one becomes an error.
  if (!effectiveCTPolicy(platform_ct_result)) {
    WBTLS_ROUTINE("checkCT: permissive mode set");
    return OkStatus();
  }
  WBTLS_ROUTINE("checkCT: enforce mode set");
  if (status_->is_ct_enabled_) return OkStatus();
  WBTLS_WARNING("checkCT: enforce mode set, so returning CT error");
  return MakeCTError();
}

}  // namespace wbtls
