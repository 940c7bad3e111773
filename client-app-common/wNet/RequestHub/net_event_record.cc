#include "wNet/RequestHub/net_event_record.h"

namespace wNet {

NetEventRecord::Entry& NetEventRecord::At(const Vek::CStringT<wchar_t>& id) {
  auto found = entries_.find(id);
  if (found != entries_.end()) return found->second;
  if (entries_.size() >= kMaxEntries) {
    // Make room: cleared records first, else the first in key order.
    auto victim = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.cleared) {
        victim = it;
        break;
      }
    }
    entries_.erase(victim);
  }
  return entries_[id];
}

void NetEventRecord::RecordPacUrl(const Vek::CStringT<char>& pacUrl) {
  std::lock_guard guard(lock_);
  pac_url_ = pacUrl;
}

void NetEventRecord::RecordEmit(const Vek::CStringT<wchar_t>& id, const Vek::CStringT<char>& url, int value, int kind,
                                int option) {
  (void)value;
  if (id.IsEmpty()) return;
  std::lock_guard guard(lock_);
  Entry& entry = At(id);
  entry.url = url;
  entry.emit_kind = kind;
  entry.option = option;
  entry.cleared = false;
}

void NetEventRecord::SetStartTime(const Vek::CStringT<wchar_t>& id, int64_t epochMs) {
  if (id.IsEmpty()) return;
  std::lock_guard guard(lock_);
  At(id).start_ms = epochMs;
}

void NetEventRecord::SetEndTime(const Vek::CStringT<wchar_t>& id, int64_t epochMs) {
  if (id.IsEmpty()) return;
  std::lock_guard guard(lock_);
  At(id).end_ms = epochMs;
}

void NetEventRecord::SetUrl(const Vek::CStringT<wchar_t>& id, const Vek::CStringT<char>& maskedUrl) {
  if (id.IsEmpty()) return;
  std::lock_guard guard(lock_);
  At(id).url = maskedUrl;
}

void NetEventRecord::SetStatus(const Vek::CStringT<wchar_t>& id, int status) {
  if (id.IsEmpty()) return;
  std::lock_guard guard(lock_);
  At(id).status = status;
}

void NetEventRecord::SetType(const Vek::CStringT<wchar_t>& id, int type) {
  if (id.IsEmpty()) return;
  std::lock_guard guard(lock_);
  At(id).type = type;
}

void NetEventRecord::SetWebSocket(const Vek::CStringT<wchar_t>& id, bool webSocket) {
  if (id.IsEmpty()) return;
  std::lock_guard guard(lock_);
  At(id).web_socket = webSocket;
}

void NetEventRecord::ClearRecord(const Vek::CStringT<wchar_t>& id) {
  if (id.IsEmpty()) return;
  std::lock_guard guard(lock_);
  auto found = entries_.find(id);
  if (found != entries_.end()) found->second.cleared = true;
}

bool NetEventRecord::Find(const Vek::CStringT<wchar_t>& id, Entry& out) {
  std::lock_guard guard(lock_);
  auto found = entries_.find(id);
  if (found == entries_.end()) return false;
  out = found->second;
  return true;
}

Vek::CStringT<char> NetEventRecord::PacUrl() {
  std::lock_guard guard(lock_);
  return pac_url_;
}

size_t NetEventRecord::Size() {
  std::lock_guard guard(lock_);
  return entries_.size();
}

}  // namespace wNet
