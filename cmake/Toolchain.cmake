# Compiler flags shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra)
if(WNET_WERROR)
  add_compile_options(-Werror)
endif()

if(WNET_SANITIZE)
  set(_wnet_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${_wnet_san})
  add_link_options(${_wnet_san})
endif()

# The sanitizer builds are test builds: line tables are all a sanitizer report needs, and full debug
# information doubles the compile time of every file.
if(WNET_SANITIZE OR WNET_TSAN)
  add_compile_options(-g1)
endif()

if(WNET_TSAN)
  if(WNET_SANITIZE)
    message(FATAL_ERROR "WNET_TSAN and WNET_SANITIZE cannot be combined")
  endif()
  set(_wnet_tsan -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${_wnet_tsan})
  add_link_options(${_wnet_tsan})
endif()

# The one-driver-at-a-time check of requests (wNet/request/driver_checker.h): on in every build
# but a release build.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
  set(_wnet_thread_checks_default OFF)
else()
  set(_wnet_thread_checks_default ON)
endif()
option(WNET_THREAD_CHECKS "Check that one thread at a time drives a request" ${_wnet_thread_checks_default})
if(WNET_THREAD_CHECKS)
  add_compile_definitions(WNET_THREAD_CHECKS=1)
endif()

# Test drivers (suites, the test kit, fuzz replays) are compiled without optimisation in the
# sanitizer builds: they only drive the libraries, which keep their optimisation, and optimising
# GoogleTest's templates costs more time than the whole test run.
function(wnet_test_build_options target)
  if(WNET_SANITIZE OR WNET_TSAN)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()
