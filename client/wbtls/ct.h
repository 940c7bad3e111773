// Certificate-transparency building blocks: the process-wide log store built once from the
// built-in log list, policy evaluation contexts, and SCT parsing.
//
// Thread-safety: the log store is built once (concurrent first callers wait for the one build) and
// shared read-only afterwards; the other functions build values for their caller.
#pragma once

#include <openssl/ct.h>

#include <memory>

#include "wbtls/conn_info.h"
#include "wbtls/result.h"

namespace wbtls {

// The log store of the built-in CT log list, or the error of building it (kept, not retried).
ErrorOrResult<std::shared_ptr<CTLOG_STORE>> ctLogStore();

// A fresh evaluation context on the shared log store, at the current time.
ErrorOrResult<std::shared_ptr<CT_POLICY_EVAL_CTX>> makeCTPolicyEvalContext();

// An SCT record from its TLS wire form, with the log's name. `source` (OpenSSL's sct_source_t)
// decides the entry type it is validated as: embedded SCTs sign a precertificate, SCTs of the TLS
// extension or of an OCSP response sign the certificate itself.
ErrorOrResult<SCTRecord> parseSCT(const Bytes& raw, int32_t source = SCT_SOURCE_UNKNOWN);

}  // namespace wbtls
