# Build helpers shared by every directory.
#
# Build types: Release (plain, optimised), Asan (address + undefined), Tsan (thread).

set(OV_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers)
# Assertion reports name files from the source root, not the build machine's folders.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
if(OV_FUZZ)
  # clang warns about other things than gcc; the gcc builds hold the line on warnings.
  set(OV_WARNINGS -Wall -Wno-unused-parameter)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -g -O1)
  add_link_options(-fsanitize=address,undefined)
endif()

set(CMAKE_C_FLAGS_RELEASE "-O2 -g")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -g")
set(CMAKE_C_FLAGS_ASAN "-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined")
set(CMAKE_CXX_FLAGS_ASAN "${CMAKE_C_FLAGS_ASAN}")
set(CMAKE_EXE_LINKER_FLAGS_ASAN "-fsanitize=address,undefined")
set(CMAKE_SHARED_LINKER_FLAGS_ASAN "-fsanitize=address,undefined")
set(CMAKE_C_FLAGS_TSAN "-O1 -g -fno-omit-frame-pointer -fsanitize=thread")
set(CMAKE_CXX_FLAGS_TSAN "${CMAKE_C_FLAGS_TSAN}")
set(CMAKE_EXE_LINKER_FLAGS_TSAN "-fsanitize=thread")
set(CMAKE_SHARED_LINKER_FLAGS_TSAN "-fsanitize=thread")

find_package(Threads REQUIRED)
if(NOT OV_FUZZ)
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
endif()

# Adds every immediate subdirectory of the current source directory that has a CMakeLists.txt.
# Directories are independent: targets may name each other in any order.
function(ov_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt
       AND NOT child MATCHES "^(build.*|\\..*)$")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Every shared library of ours is written beside the control's module, which finds them
# there through $ORIGIN; a program built here finds them through its build rpath.
set(OV_SHARED_DIR ${CMAKE_BINARY_DIR}/ov8app)

# ov_library(NAME [SHARED] [LIBS ...] [SOURCES ...])
# One library per directory, static unless SHARED (one copy for every module of a process).
# Without SOURCES every .c/.cpp of the directory (not of its subdirectories) is compiled.
# The directory's parent is on the include path, so code includes "zel_util/zel_log.h",
# "orvana/orvana.h" and so on.
function(ov_library name)
  cmake_parse_arguments(A "SHARED" "" "LIBS;SOURCES" ${ARGN})
  if(A_SOURCES)
    set(srcs ${A_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT srcs)
    # Headers only, for now.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_LIBS} Threads::Threads)
    return()
  endif()
  if(A_SHARED)
    add_library(${name} SHARED ${srcs})
    ov_shared_output(${name})
  else()
    add_library(${name} STATIC ${srcs})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${OV_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_LIBS} Threads::Threads)
endfunction()

# A shared library of ours: written to OV_SHARED_DIR, finding its own kind through $ORIGIN,
# binding its internal calls locally, and refusing at link time any symbol that none of the
# libraries it names defines (the fuzz build's shared libraries take the sanitizer runtime
# from the program instead).
function(ov_shared_output name)
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${OV_SHARED_DIR}
                        BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
  # A library's calls to its own functions bind inside it (and may inline), not through the
  # PLT: nothing of ours is meant to be replaced by another module's copy. Data is unaffected.
  target_compile_options(${name} PRIVATE -fno-semantic-interposition)
  if(NOT OV_FUZZ)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# ov_module(NAME EXPORTS FILE): NAME (a SHARED library) is a module a program loads by path:
# it exports only the entry points the version script FILE lists, so that its engine binds
# to itself and never to a copy in the loading program.
function(ov_module name)
  cmake_parse_arguments(A "" "EXPORTS" "" ${ARGN})
  ov_shared_output(${name})
  target_link_options(${name} PRIVATE "-Wl,--version-script=${A_EXPORTS}")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${A_EXPORTS})
endfunction()

# ov_test(NAME SOURCES ... [LIBS ...] [THREADED])
# A GoogleTest executable run by ctest, on the common main (tests/test_main), which switches
# every fault hook off around each test. THREADED tests are also built and run in the
# thread-sanitizer build (target threaded_tests, label "threaded").
function(ov_test name)
  if(OV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "THREADED" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${OV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} ov_test_main GTest::gtest GTest::gmock Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set(labels unit)
  if(A_THREADED)
    list(APPEND labels threaded)
    set_property(GLOBAL APPEND PROPERTY OV_THREADED_TESTS ${name})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 600)
endfunction()

# ov_tool(NAME SOURCES ... [LIBS ...]): a program of tools/ or host/.
function(ov_tool name)
  if(OV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${OV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
endfunction()

# ov_bench(NAME SOURCES ... [LIBS ...]): a Google Benchmark program (built by CI, not timed).
function(ov_bench name)
  if(OV_FUZZ OR NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(A "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${OV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY OV_BENCHES ${name})
endfunction()

# ov_fuzz(NAME SOURCES ... [LIBS ...])
# SOURCES define LLVMFuzzerTestOneInput. With OV_FUZZ (clang) this is a libFuzzer
# program; in the normal build it is linked with a replay main and run by ctest over
# tests/fuzz/corpus/NAME, so every corpus file is replayed under every build.
function(ov_fuzz name)
  cmake_parse_arguments(A "" "" "LIBS;SOURCES" ${ARGN})
  set(corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
  if(OV_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    set_property(GLOBAL APPEND PROPERTY OV_FUZZERS ${name})
  else()
    target_compile_options(${name} PRIVATE ${OV_WARNINGS})
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    add_test(NAME ${name}_replay COMMAND ${name} ${corpus})
    set_tests_properties(${name}_replay PROPERTIES LABELS "unit;fuzz_replay" TIMEOUT 600)
  endif()
endfunction()

function(ov_finish)
  get_property(threaded GLOBAL PROPERTY OV_THREADED_TESTS)
  add_custom_target(threaded_tests)
  if(threaded)
    add_dependencies(threaded_tests ${threaded})
  endif()
  get_property(benches GLOBAL PROPERTY OV_BENCHES)
  add_custom_target(benches)
  if(benches)
    add_dependencies(benches ${benches})
  endif()
  get_property(fuzzers GLOBAL PROPERTY OV_FUZZERS)
  add_custom_target(fuzzers)
  if(fuzzers)
    add_dependencies(fuzzers ${fuzzers})
    string(REPLACE ";" " " fuzzer_list "${fuzzers}")
    file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "${fuzzer_list}\n")
  else()
    file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "\n")
  endif()
endfunction()
