// The host's module registry: every loaded module registers its module object under its name, and
// any module asks the registry for another's object and that object for an interface by class id:
//
//   Vek::VekMQ_GetService()->GetModule("com.vorl.module.wNet")->GetInterface("vorlus.class.IWNetAPI")
//
// Thread-safe. Registered objects are the registrant's: the registry never frees one, and a module
// object must leave the registry (UnregisterModule) before it is destroyed.
#pragma once

namespace Vek {

struct VekMQ_Msg;  // the host's message record; the host message parsers read it

// A module object as the host sees it. The slots are in the host's order; the ones a module does
// not use keep the answers below.
class IVekMessageQueueClient {
 public:
  virtual ~IVekMessageQueueClient() = default;
  virtual void Reserved1() {}
  // A host notification by id. `reserved` and `reserved2` are the host's and ignored.
  virtual int SyncMessageReceived(const char* id, void* reserved, VekMQ_Msg* message, void* reserved2) = 0;
  virtual const char* GetModuleName() = 0;
  virtual int Reserved4() { return 0; }
  virtual int Reserved5() { return 0; }
  // The interface served under `classId`, or null. No reference is counted on the answer.
  virtual void* GetInterface(const char* classId) = 0;
  virtual bool Reserved7() { return false; }
};

class IVekMQService {
 public:
  // Registers `module` under its GetModuleName(); a later module of the same name replaces it.
  // False for null or a module with no name.
  virtual bool RegisterModule(IVekMessageQueueClient* module) = 0;
  // Removes `module` when it is the one registered under its name.
  virtual void UnregisterModule(IVekMessageQueueClient* module) = 0;
  // The module object registered under `name`, or null (also for a null name).
  virtual IVekMessageQueueClient* GetModule(const char* name) = 0;

 protected:
  ~IVekMQService() = default;
};

// The process's registry; never null.
IVekMQService* VekMQ_GetService();

}  // namespace Vek
