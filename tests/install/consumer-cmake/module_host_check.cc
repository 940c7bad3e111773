// Loads the installed libwNet.so with the installed dlopen helper, asks the module object for its
// client face and ends it: "com.vorl.module.wNet serves its client".
#include <cstdio>

#include "host/main_loop.h"
#include "module_host.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  host::MainLoop loop;  // the helper's thread is the host's main thread
  host::ModuleHost module;
  if (!module.Load(argv[1]) || !module.Init()) {
    std::fprintf(stderr, "%s\n", module.error().c_str());
    return 1;
  }
  const bool served = module.Face(wNet::module::kClassClient) != nullptr;
  std::printf("%s %s\n", module.module()->GetModuleName(), served ? "serves its client" : "serves no client");
  return module.Term() == wNet::module::kTermDone && served ? 0 : 1;
}
