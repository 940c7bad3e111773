// Named threads of the logging library and the event its flush thread waits on.
//
// StartNamedThread runs a call on a new thread and enters (name, thread id) into a process-wide
// table of kNamedThreadSlots entries before the call starts; a thread started while the table is
// full runs without an entry. The kernel keeps only the first 15 bytes of a thread's own name; the
// table keeps up to kNamedThreadNameChars characters.
//
// Any thread may start threads and read the table; FinishNamedThread belongs to the thread that
// started the thread, and never to the thread itself.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ralto_uwp_capture {

inline constexpr int kNamedThreadSlots = 4;
inline constexpr size_t kNamedThreadNameChars = 64;

// The record shared between the starter and the thread.
struct thread_data_base {
  std::thread handle;
  pid_t id = 0;  // the kernel's thread id
  std::string name;
};

struct thread_data : thread_data_base {
  std::function<void()> call;
};

struct NamedThreadEntry {
  std::string name;
  pid_t id = 0;
};

// Starts `call` on a new thread named `name`. Null when the system refuses a thread (or the
// settings source's "os.thread.start_fails" says it would).
[[nodiscard]] thread_data* StartNamedThread(const std::string& name, std::function<void()> call);
// Waits for the thread to end, clears its table entry and frees the record. Null is ignored.
void FinishNamedThread(thread_data* thread);
// The entries in use.
std::vector<NamedThreadEntry> NamedThreads();

// An auto-reset event: a Set before Wait is never lost; one Wait consumes it.
class AutoResetEvent {
 public:
  void Set();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

}  // namespace ralto_uwp_capture
