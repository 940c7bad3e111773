// The certificate record (`CertItemInfo`) that the certificate prompt shows, and the one
// process-wide record that requests of the certificate-information kind make sure exists.
//
// Threads: EnsureCertItemInfoRecord and HasCertItemInfoRecord may be called from any thread; the
// record's fields belong to the thread that completes requests (the host's main thread).
#pragma once

#include "veklib/cstring.h"

namespace wNet {

struct CertItemInfo {
  Vek::CStringT<char> subject;
  Vek::CStringT<char> subject_org;
  Vek::CStringT<char> serial_number;
  Vek::CStringT<char> issuer;
  Vek::CStringT<char> issuer_org;
  Vek::CStringT<char> valid_from;
  Vek::CStringT<char> valid_until;
  Vek::CStringT<char> fingerprint;
  Vek::CStringT<char> ca_fingerprint;
  Vek::CStringT<char> request_host;
  Vek::CStringT<char> error;
  Vek::CStringT<char> dns_names;
  int value = 0;

  // A record can be shown once issuer, fingerprint and DNS names are all known.
  bool IsValid() const { return !issuer.IsEmpty() && !fingerprint.IsEmpty() && !dns_names.IsEmpty(); }
};

// Fills `out` from a certificate-information text: entries separated by ";", each a key and a
// value split at the first ":". The first entry must be "FingerPrint" with a value; otherwise
// nothing is filled and the answer is false. Unknown keys are skipped.
bool ParseCertItemInfo(const Vek::CStringT<char>& text, CertItemInfo& out);

// The process-wide record, created on first use and kept until the process ends.
CertItemInfo& EnsureCertItemInfoRecord();
// Whether the process-wide record was created.
bool HasCertItemInfoRecord();

}  // namespace wNet
