// The shared settings reader of the library. Reading "Vorl.ini" is not part of this library yet:
// starting it only records that it was asked for, so callers keep their order of work.
//
// Any thread may call.
#pragma once

namespace ralto_uwp_capture {

// Starts the reader for the named module (idempotent).
void StartSharedSettings(const char* module_name);
// How many times a start was asked for.
int SharedSettingsStarts();

}  // namespace ralto_uwp_capture
