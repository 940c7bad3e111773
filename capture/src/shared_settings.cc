/*
 * Counts start requests in one process-wide atomic counter; the module name is ignored.
 */
#include "shared_settings.h"

#include <atomic>

namespace ralto_uwp_capture {

namespace {
std::atomic<int> g_starts{0};
}

void StartSharedSettings(const char*) { g_starts.fetch_add(1); }
int SharedSettingsStarts() { return g_starts.load(); }

}  // namespace ralto_uwp_capture
