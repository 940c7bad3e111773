// The one place where what happened to wnet-get's transfer becomes its exit code and its error line.
// The program gathers a TransferReport (from the entity's outcome or the download's result, what the
// library told the host delegates, the output target and the command line); DecideExit answers the
// code, the one line to print and whether the body kept in memory is to be written out.
//
// Thread affinity: none (a pure function).
#pragma once

#include <cstdint>
#include <string>

#include "output_sink.h"

namespace wnet_get {

struct TransferReport {
  bool refused = false;          // the client refused to take the request
  int stop_signal = 0;           // SIGINT or SIGTERM ended the run before the transfer ended
  bool delivered = false;        // the request's callback ran (else the program's own bound ran out)
  bool over_time = false;        // the library ended the request for running past its time-out
  int curl_code = 0;             // libcurl's code of the transfer
  std::string curl_text;         // libcurl's text for that code
  std::string cert_reason;       // the verifier's reason when the server's certificate was refused
  int http_status = 0;           // the last response's status; outside 100..599: no answer
  int failure_code = 0;          // the entity's failure code, for a failure with neither of the two
  bool download_placed = false;  // a library download was put in place at the target
  int32_t download_reason = 0;   // a kDownload or kStdoutDownload target: the download's interrupt reason (0 success)
  std::string write_error;       // a kStdoutDownload target: why stdout took no more ("cannot write stdout: ...")
  uint32_t max_time_seconds = 0; // --max-time in whole seconds; 0: none
  bool upload = false;           // a -T upload through the file-transfer manager
  int32_t upload_error = 0;      // its error code (the upload engine's; 0 success)
  std::string upload_message;    // the engine's or server's text for a failed upload
  std::string upload_file;       // the -T file, as the error lines name it
  bool upload_continuable = false;  // the upload was started with -C -: a later -C - run continues it
  bool fail_on_http_error = false;
  OutputTarget target;
  std::string url;               // as it may be shown (credentials masked)
};

struct ExitDecision {
  int code = 0;
  std::string message;      // one line without the program's name; empty: nothing to say
  bool write_body = false;  // the body the callback kept goes to the target
};

ExitDecision DecideExit(const TransferReport& report);

// The reason of a refused certificate from the error code the library's certificate record
// carries ("6": "untrusted issuer"); an unknown or missing code is named as it came.
std::string CertificateProblem(const std::string& code);

}  // namespace wnet_get
