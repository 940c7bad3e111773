// Loads libwNet.so the way a host does.
#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

TEST(SharedLibrary, LoadsWithEveryDependencyResolved) {
  void* handle = ::dlopen(WNET_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  // Internal symbols stay hidden.
  EXPECT_EQ(::dlsym(handle, "_ZN5ambit8WriteLogEiPKcNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES2_"), nullptr);
  ::dlclose(handle);
}

}  // namespace
