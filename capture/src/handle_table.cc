/*
 * Keeps the ownership links between listed factories, items and frames, so that dropping an owner
 * also drops what hangs below it. It compares and erases pointers but frees nothing; callers hold
 * the lock and do the deleting.
 */
#include "handle_table.h"

#include "capture_item_imp.h"

namespace ralto_uwp_capture {

HandleTable& HandleTable::Get() {
  static auto* table = new HandleTable();  // lives for the process: exports may run at exit
  return *table;
}

capture_item_factory* HandleTable::FactoryOf(capture_item_inf* item) const {
  auto it = items_.find(item);
  return it == items_.end() ? nullptr : it->second;
}

bool HandleTable::IsStandAloneFrame(capture_frame_inf* frame) const {
  auto it = frames_.find(frame);
  return it != frames_.end() && it->second == nullptr;
}

void HandleTable::AddItem(capture_item_inf* item, capture_item_factory* factory) {
  items_[item] = factory;
  // Reads the item's frames, so the item must be fully built; empty frame slots are not listed.
  auto* imp = static_cast<capture_item_imp*>(item);
  for (int i = 0; i < capture_item_imp::kFrameCount; ++i) {
    if (capture_frame_inf* frame = imp->frame(i)) frames_[frame] = item;
  }
}

void HandleTable::RemoveItem(capture_item_inf* item) {
  items_.erase(item);
  for (auto it = frames_.begin(); it != frames_.end();) {
    it = it->second == item ? frames_.erase(it) : std::next(it);
  }
}

void HandleTable::RemoveFactory(capture_item_factory* factory) {
  factories_.erase(factory);
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->second != factory) {
      ++it;
      continue;
    }
    // Copied before the erase, which invalidates the iterator, because the frame sweep still needs
    // it.
    capture_item_inf* item = it->first;
    it = items_.erase(it);
    for (auto f = frames_.begin(); f != frames_.end();) f = f->second == item ? frames_.erase(f) : std::next(f);
  }
}

}  // namespace ralto_uwp_capture
