#include "log/log_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "settings/settings.h"
#include "settings/utf8_chars.h"

namespace ralto_uwp_capture {

namespace {

constexpr size_t kKernelNameBytes = 15;  // the kernel's thread name, terminator excluded

struct NameTable {
  std::mutex mu;
  std::array<NamedThreadEntry, kNamedThreadSlots> entries;
};

NameTable& Table() {
  static NameTable table;
  return table;
}

// The first 15 bytes of `name`, never splitting a UTF-8 character.
std::string KernelName(const std::string& name) {
  if (name.size() <= kKernelNameBytes) return name;
  size_t cut = kKernelNameBytes;
  while (cut > 0 && IsUtf8Continuation(name[cut])) --cut;
  return name.substr(0, cut);
}

// Hand-over between the starter and a new thread: the thread reports its id and then waits to be
// let go, so its table entry exists before its call runs.
struct StartGate {
  std::mutex mu;
  std::condition_variable cv;
  pid_t id = 0;
  bool go = false;
};

}  // namespace

thread_data* StartNamedThread(const std::string& name, std::function<void()> call) {
  if (platform::settings::GetBool("os.thread.start_fails")) return nullptr;
  auto* t = new thread_data;
  t->name = CutUtf8Chars(name, kNamedThreadNameChars);
  t->call = std::move(call);
  auto gate = std::make_shared<StartGate>();
  try {
    t->handle = std::thread([t, gate, kernel_name = KernelName(name)] {
      pthread_setname_np(pthread_self(), kernel_name.c_str());
      {
        std::unique_lock<std::mutex> lock(gate->mu);
        gate->id = static_cast<pid_t>(gettid());
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->go; });
      }
      t->call();
    });
  } catch (const std::system_error&) {
    delete t;
    return nullptr;
  }
  {
    std::unique_lock<std::mutex> lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->id != 0; });
    t->id = gate->id;
  }
  {
    NameTable& table = Table();
    std::lock_guard<std::mutex> hold(table.mu);
    for (NamedThreadEntry& e : table.entries) {
      if (e.id != 0) continue;
      e.name = t->name;
      e.id = t->id;
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(gate->mu);
    gate->go = true;
  }
  gate->cv.notify_all();
  return t;
}

void FinishNamedThread(thread_data* thread) {
  if (thread == nullptr) return;
  if (thread->handle.joinable()) thread->handle.join();
  {
    NameTable& table = Table();
    std::lock_guard<std::mutex> hold(table.mu);
    for (NamedThreadEntry& e : table.entries) {
      if (e.id != thread->id) continue;
      e.name.clear();
      e.id = 0;
      break;
    }
  }
  delete thread;
}

std::vector<NamedThreadEntry> NamedThreads() {
  NameTable& table = Table();
  std::lock_guard<std::mutex> hold(table.mu);
  std::vector<NamedThreadEntry> out;
  for (const NamedThreadEntry& e : table.entries)
    if (e.id != 0) out.push_back(e);
  return out;
}

void AutoResetEvent::Set() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    signalled_ = true;
  }
  cv_.notify_one();
}

void AutoResetEvent::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return signalled_; });
  signalled_ = false;
}

}  // namespace ralto_uwp_capture
