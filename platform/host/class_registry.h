// The host's module registry: objects handed out by (module name, class-id string).
//
// Thread-safe. Registered objects are the registrant's; they must outlive their registration.
#pragma once

#include <string_view>

namespace host {

// Registers `object` (null removes the entry).
void RegisterClassObject(std::string_view module, std::string_view classId, void* object);
// The registered object, or null.
void* LookupClassObject(std::string_view module, std::string_view classId);

}  // namespace host
