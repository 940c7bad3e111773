include(GoogleTest)

# wnet_add_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <seconds>])
# One GoogleTest executable; each TEST becomes its own CTest case, bounded by TIMEOUT (120 s unless
# given).
function(wnet_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  wnet_test_build_options(${name})
  # Every test program runs in folders of its own (tests/support/process_folders.h).
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} test_process_folders GTest::gmock GTest::gtest_main
                        Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "WNET_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
