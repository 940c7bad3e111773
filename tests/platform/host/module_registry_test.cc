/*
 * Checks how modules are registered, found and replaced by name in the message queue service, and
 * how class objects registered under a module name are served through that same service. The
 * registry is shared by the whole process and the tests hand it pointers to their locals, so each
 * test withdraws its modules and objects before it ends.
 */
#include "host/module_registry.h"

#include <gtest/gtest.h>

#include "host/class_registry.h"

namespace {

// Minimal module that serves a single class id, so a test can tell from a lookup which module
// answered. It keeps the name pointer without copying the text; the literals passed in live for
// the whole run.
class NamedModule final : public Vek::IVekMessageQueueClient {
 public:
  explicit NamedModule(const char* name) : name_(name) {}
  int SyncMessageReceived(const char*, void*, Vek::VekMQ_Msg*, void*) override { return 0; }
  const char* GetModuleName() override { return name_; }
  void* GetInterface(const char* classId) override {
    // The null check must come first, since building a string_view from a null pointer is
    // undefined.
    return classId != nullptr && std::string_view(classId) == "test.class.A" ? &served : nullptr;
  }
  int served = 0;

 private:
  const char* name_;
};

TEST(ModuleRegistry, ModulesAreFoundByExactNameAndLeaveOnlyWhenTheyAreTheOneRegistered) {
  Vek::IVekMQService* registry = Vek::VekMQ_GetService();
  NamedModule first("test.module.registry");
  NamedModule second("test.module.registry");
  NamedModule unnamed("");

  // A null module and one with an empty name are both refused.
  EXPECT_FALSE(registry->RegisterModule(nullptr));
  EXPECT_FALSE(registry->RegisterModule(&unnamed));
  EXPECT_EQ(registry->GetModule(nullptr), nullptr);

  ASSERT_TRUE(registry->RegisterModule(&first));
  EXPECT_EQ(registry->GetModule("test.module.registry"), &first);
  // One character short and one suffix too long: neither a prefix nor an extension of the name
  // counts as a match.
  EXPECT_EQ(registry->GetModule("test.module.registr"), nullptr);
  EXPECT_EQ(registry->GetModule("test.module.registry.x"), nullptr);

  ASSERT_TRUE(registry->RegisterModule(&second));  // replaces the first
  registry->UnregisterModule(&first);              // not the registered one: no effect
  EXPECT_EQ(registry->GetModule("test.module.registry"), &second);
  registry->UnregisterModule(&second);
  // Removing the replacement leaves the name free; the first module does not come back.
  EXPECT_EQ(registry->GetModule("test.module.registry"), nullptr);
}

TEST(ModuleRegistry, ClassObjectsAreServedThroughTheRegistryUntilARealModuleTakesTheName) {
  int object = 0;
  // No module of this name was registered by the test; registering the class object is enough for
  // GetModule to find one that serves it.
  host::RegisterClassObject("test.module.table", "test.class.B", &object);
  Vek::IVekMessageQueueClient* table = Vek::VekMQ_GetService()->GetModule("test.module.table");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->GetInterface("test.class.B"), &object);
  EXPECT_EQ(table->GetInterface(nullptr), nullptr);
  EXPECT_EQ(host::LookupClassObject("test.module.table", "test.class.B"), &object);
  EXPECT_EQ(host::LookupClassObject("test.module.table", "test.class.C"), nullptr);
  EXPECT_EQ(host::LookupClassObject("test.module.absent", "test.class.B"), nullptr);

  NamedModule real("test.module.table");
  ASSERT_TRUE(Vek::VekMQ_GetService()->RegisterModule(&real));
  // The real module now answers for the name. It does not know class B, and the lookup does not
  // fall back to the object registered earlier.
  EXPECT_EQ(host::LookupClassObject("test.module.table", "test.class.A"), &real.served);
  EXPECT_EQ(host::LookupClassObject("test.module.table", "test.class.B"), nullptr);
  // The module is a local, so it must leave the registry before it is destroyed.
  Vek::VekMQ_GetService()->UnregisterModule(&real);

  // Registering null withdraws the class. Registering the object again must then work, even though
  // a real module held the name in between.
  host::RegisterClassObject("test.module.table", "test.class.B", nullptr);
  EXPECT_EQ(host::LookupClassObject("test.module.table", "test.class.B"), nullptr);
  host::RegisterClassObject("test.module.table", "test.class.B", &object);
  EXPECT_EQ(host::LookupClassObject("test.module.table", "test.class.B"), &object);
  // The registry holds the address of a local, so the entry has to be withdrawn before the test
  // returns.
  host::RegisterClassObject("test.module.table", "test.class.B", nullptr);
}

}  // namespace
