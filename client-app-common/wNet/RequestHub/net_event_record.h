// `wNet::NetEventRecord`: the request-event recorder of the request client. It keeps what it is
// told in memory, per request id, so the host (and tests) can read a request's recorded life.
//
// Thread-safe: the request engine records from worker threads and the main thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "veklib/cstring.h"
#include "wNet/RequestHub/request_info_recording.h"

namespace wNet {

// The host's view of the recorder ("vorlus.class.INetEventRecordAPI").
class INetEventRecordAPI {
 public:
  virtual ~INetEventRecordAPI() = default;
  // The PAC URL in use when the next requests were emitted.
  virtual void RecordPacUrl(const Vek::CStringT<char>& pacUrl) = 0;
  // An emitted request: kind 1 emitter-built, 2 entity (type 888).
  virtual void RecordEmit(const Vek::CStringT<wchar_t>& id, const Vek::CStringT<char>& url, int value, int kind,
                          int option) = 0;
};

inline constexpr const char* kNetEventRecordClassId = "vorlus.class.INetEventRecordAPI";

class NetEventRecord : public INetEventRecordAPI, public IRequestInfoRecordingAPI {
 public:
  struct Entry {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    Vek::CStringT<char> url;  // masked
    int status = 0;
    int type = 0;
    bool web_socket = false;
    int emit_kind = 0;
    int option = 0;
    bool cleared = false;
  };

  void RecordPacUrl(const Vek::CStringT<char>& pacUrl) override;
  void RecordEmit(const Vek::CStringT<wchar_t>& id, const Vek::CStringT<char>& url, int value, int kind,
                  int option) override;

  void SetStartTime(const Vek::CStringT<wchar_t>& id, int64_t epochMs) override;
  void SetEndTime(const Vek::CStringT<wchar_t>& id, int64_t epochMs) override;
  void SetUrl(const Vek::CStringT<wchar_t>& id, const Vek::CStringT<char>& maskedUrl) override;
  void SetStatus(const Vek::CStringT<wchar_t>& id, int status) override;
  void SetType(const Vek::CStringT<wchar_t>& id, int type) override;
  void SetWebSocket(const Vek::CStringT<wchar_t>& id, bool webSocket) override;
  void ClearRecord(const Vek::CStringT<wchar_t>& id) override;

  // Readers for the host and tests.
  bool Find(const Vek::CStringT<wchar_t>& id, Entry& out);
  Vek::CStringT<char> PacUrl();
  size_t Size();

 private:
  // Records kept at most; the oldest cleared ones go first.
  static constexpr size_t kMaxEntries = 4096;
  Entry& At(const Vek::CStringT<wchar_t>& id);

  std::mutex lock_;
  std::map<Vek::CStringT<wchar_t>, Entry> entries_;
  Vek::CStringT<char> pac_url_;
};

}  // namespace wNet
