// Interfaces served without a module object of their own: a test or host program registers an
// object under (module name, class id), and whoever looks that module up in the module registry
// (module_registry.h) finds a small module object that serves the registered class ids.
//
// A real module object registered under the same name takes precedence while it is registered.
//
// Thread-safe. Registered objects are the registrant's; they must outlive their registration.
#pragma once

#include <string_view>

namespace host {

// Registers `object` (null removes the entry).
void RegisterClassObject(std::string_view module, std::string_view classId, void* object);
// The object the module registry gives for (module, class id), or null.
void* LookupClassObject(std::string_view module, std::string_view classId);
// The same for texts that end with a NUL, without copying them (a lookup made for every request).
void* LookupClassObject(const char* module, const char* classId);

}  // namespace host
