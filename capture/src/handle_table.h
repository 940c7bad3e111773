// The handles the C interface has handed out and not taken back: factories, items (with the
// factory that made them) and frames (stand-alone ones, and the frames an item lends out, which
// live as long as their item). Every export looks its handle up here before it touches it; a
// handle that is not listed (released, never handed out, or a frame that belongs to an item given
// to RaltoUwp_Frame_Release) gets the interface's answer for a bad handle, so nothing freed is
// touched.
//
// Threads: any. A call that uses a handle holds the table's lock shared from the lookup to the end
// of its use; creating and releasing hold it exclusively, so a handle in use is never freed under a
// call. A wait for a frame holds no lock (its event outlives the item).
#pragma once

#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

namespace ralto_uwp_capture {

class capture_frame_inf;
class capture_item_factory;
class capture_item_inf;

class HandleTable {
 public:
  static HandleTable& Get();

  std::shared_mutex& mutex() { return mu_; }

  // The rest are called with the lock held: shared for the lookups, exclusive for the changes.
  bool HasFactory(capture_item_factory* factory) const { return factories_.count(factory) != 0; }
  bool HasItem(capture_item_inf* item) const { return items_.count(item) != 0; }
  // The factory that made `item`, or null when the item is not listed.
  capture_item_factory* FactoryOf(capture_item_inf* item) const;
  bool HasFrame(capture_frame_inf* frame) const { return frames_.count(frame) != 0; }
  // A listed frame that no item owns (one RaltoUwp_Frame_Release may delete).
  bool IsStandAloneFrame(capture_frame_inf* frame) const;

  void AddFactory(capture_item_factory* factory) { factories_.insert(factory); }
  // Lists an item and the frames it lends out.
  void AddItem(capture_item_inf* item, capture_item_factory* factory);
  void AddStandAloneFrame(capture_frame_inf* frame) { frames_[frame] = nullptr; }
  // Forgets an item and its frames.
  void RemoveItem(capture_item_inf* item);
  // Forgets a factory and everything it made.
  void RemoveFactory(capture_item_factory* factory);
  void RemoveFrame(capture_frame_inf* frame) { frames_.erase(frame); }

 private:
  std::shared_mutex mu_;
  std::unordered_set<capture_item_factory*> factories_;
  std::unordered_map<capture_item_inf*, capture_item_factory*> items_;
  std::unordered_map<capture_frame_inf*, capture_item_inf*> frames_;  // the owning item; null: stand-alone
};

}  // namespace ralto_uwp_capture
