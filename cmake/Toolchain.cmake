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

# Code order (release builds): the functions a download runs are laid out side by side in
# libwNet.so and libwplatform.so (lld's symbol ordering, lists in cmake/code-order/ made by
# bench/code-order), so the pages of code a process maps are the few it runs, not one page in every
# 64 KiB the kernel maps around each first touch of the whole library. Other builds, and a machine
# without lld, link as before.
option(WNET_CODE_ORDER "Order the libraries' functions by the lists in cmake/code-order (release builds, needs lld)" ON)
set(WNET_CODE_ORDER_ACTIVE OFF)
if(WNET_CODE_ORDER AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT WNET_SANITIZE AND NOT WNET_TSAN)
  find_program(WNET_LLD ld.lld)
  if(WNET_LLD)
    add_compile_options(-ffunction-sections)
    set(WNET_CODE_ORDER_ACTIVE ON)
  else()
    message(STATUS "ld.lld not found: the libraries keep the linker's own code order")
  endif()
endif()

# Links `target` with its functions in the order `order_file` lists (names not found are skipped).
function(wnet_code_order target order_file)
  if(WNET_CODE_ORDER_ACTIVE)
    target_link_options(${target} PRIVATE -fuse-ld=lld "-Wl,--symbol-ordering-file=${order_file}"
                        -Wl,--no-warn-symbol-ordering)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order_file})
  endif()
endfunction()
