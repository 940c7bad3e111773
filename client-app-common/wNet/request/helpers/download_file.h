// Where a downloading request writes its body: the temporary download file (".qxdownload") and
// the sink that writes libcurl's bytes into it.
//
// Threads: a sink belongs to one request and is used on that request's worker thread (libcurl's
// write callback) and while the request is prepared or completed on the same thread.
#pragma once

#include <stdio.h>

#include <string>

#include "veklib/cstring.h"

typedef void CURL;

namespace QV_webservice {

// The temporary download file of `saving_path`: the path, then the request id when
// `with_request_id` is set (a request of a master/slave group that does not run on the legacy
// commuter logic), then ".qxdownload". Characters of the request id that could leave the folder
// or end the name ("/", "\\", NUL and other control characters) become "_". Empty when
// `saving_path` is empty.
Vek::CStringT<wchar_t> MakeTemporaryDownloadPath(const Vek::CStringT<wchar_t>& saving_path,
                                                 const Vek::CStringT<wchar_t>& request_id, bool with_request_id);
std::string MakeTemporaryDownloadPath(const std::string& saving_path, const std::string& request_id,
                                      bool with_request_id);

// The request's local download file: opened for binary writing and bound to the easy handle as
// its write target. The path is never logged.
class LocalFileInstance {
 public:
  LocalFileInstance() = default;
  ~LocalFileInstance();
  LocalFileInstance(const LocalFileInstance&) = delete;
  LocalFileInstance& operator=(const LocalFileInstance&) = delete;

  // Remembers the path (UTF-8) and the easy handle for DoOpenAndBind.
  void Set(const std::string& path, CURL* easy);

  // 1 when the file is already open. Otherwise opens the path for binary writing (emptying an
  // earlier regular file; refusing a symbolic link, FIFO, device, socket or folder there), makes WriteToFile the handle's write callback with
  // the file as its data and positions the file at its start; 1 on success, 0 with an error line
  // on failure (the file is then closed again).
  int DoOpenAndBind();

  // Empties the open file and positions it at its start (a retried transfer writes from the
  // beginning); false when no file is open or that fails.
  bool Rewind();

  // Flushes and closes the file; false when a delayed write error shows (disk full): the download
  // must then count as failed. True when nothing was open.
  bool Close();

  bool IsOpen() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }
  FILE* file() const { return file_; }
  // Bytes written since the file was opened.
  long long written() const { return written_; }

  // CURLOPT_WRITEFUNCTION with a LocalFileInstance as data: writes the block; a short count
  // (a write error) makes libcurl fail the transfer.
  static size_t WriteToFile(char* data, size_t size, size_t count, void* instance);

 private:
  std::string path_;
  CURL* easy_ = nullptr;
  FILE* file_ = nullptr;
  long long written_ = 0;
};

}  // namespace QV_webservice
