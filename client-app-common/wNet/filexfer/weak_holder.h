// Weak holders of the transfer engine (`wXfer::DownloadItemWeakHolder`,
// `wXfer::DownloadDBCacheWeakHolder` and their like): a small shared record holding one object's
// pointer. The object keeps the only strong reference and clears the pointer in its destructor;
// every task it posts captures a std::weak_ptr and does nothing once the holder is gone or empty.
//
// Threads: the holder is created, cleared and read on the object's own thread; a task that runs
// elsewhere only tests the weak reference (see each owner's contract).
#pragma once

#include <memory>

namespace wXfer {

template <typename T>
struct WeakHolder {
  explicit WeakHolder(T* object) : object(object) {}
  T* object;

  static std::shared_ptr<WeakHolder> Make(T* object) { return std::make_shared<WeakHolder>(object); }
  // The object, or null when the holder is gone or cleared.
  static T* Get(const std::weak_ptr<WeakHolder>& weak) {
    std::shared_ptr<WeakHolder> holder = weak.lock();
    return holder != nullptr ? holder->object : nullptr;
  }
};

}  // namespace wXfer
