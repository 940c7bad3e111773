# Fuzz targets of the parsers that read outside input.
#
# wnet_add_fuzz_target(<name> SOURCES <files...> LIBS <targets...> [SEEDS <dir>])
#
# Each target's sources define LLVMFuzzerTestOneInput. With Clang and WNET_FUZZ=ON the target is a
# libFuzzer binary (scripts/fuzz runs it for a while on its seed corpus). In every other build it is
# linked with a small replay driver and registered with CTest, so each seed (and every input a fuzzer
# ever found, once added to the corpus) runs under the sanitizers on every test run.
option(WNET_FUZZ "Build the fuzz targets as libFuzzer binaries (Clang only)" OFF)
if(WNET_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "WNET_FUZZ needs Clang (scripts/fuzz uses clang-14)")
  endif()
  # Every library a target links is instrumented for coverage, so the fuzzer sees into it.
  add_compile_options(-fsanitize=fuzzer-no-link)
  # Clang links its sanitizer runtime into executables only; the shared libraries of the tree are
  # linked with --no-undefined, so they take the shared runtime (scripts/fuzz puts it on the path).
  if(WNET_SANITIZE)
    add_link_options(-shared-libasan)
  endif()
endif()

function(wnet_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SEEDS)
    set(ARG_SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(WNET_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cc)
    wnet_test_build_options(${name})
    # A replay is a test process: folders of its own (tests/support/process_folders.h).
    target_link_libraries(${name} PRIVATE test_process_folders)
    add_test(NAME fuzz_replay.${name} COMMAND ${name} ${ARG_SEEDS})
    set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 300)
  endif()
  set_property(GLOBAL APPEND PROPERTY WNET_FUZZ_TARGETS "${name}|${ARG_SEEDS}")
  # One line per target for scripts/fuzz: name, seed folder, binary.
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_targets.d/${name}.txt
       CONTENT "WNET_FUZZ_TARGET|${name}|${ARG_SEEDS}|$<TARGET_FILE:${name}>\n")
endfunction()
