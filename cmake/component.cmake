# One static library per component: include/ is its public face, src/ the rest,
# tests/<file>_test.cc one GoogleTest file per source file with behaviour worth testing.
# A large component keeps one folder per layer in all three, path for path, so sources
# and tests are gathered from every folder below src/ and tests/.
include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/test_labels.cmake)

# g++ 12 reports -Wmismatched-new-delete when it inlines one Asio coroutine's start into
# another in the same file: it pairs the frame's recycling operator new with the wrong
# operator delete. The pairing is Asio's own and correct; the warning is a false
# positive of that compiler, so it is off wherever coroutines are written.
function(veltrino_coroutine_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
endfunction()

# Precompiled headers: the standard and third-party headers most files of a component
# include, parsed once per target instead of once per file. A component names the sets
# it uses (PCH std, or std asio for those written on Asio coroutines); its tests add the
# test framework. The tests' objects are built with other flags than the library's (see
# below) and a precompiled header only serves objects built as it was, so the tests have
# one of their own rather than reusing the library's.
set(VELTRINO_PCH_std <algorithm> <chrono> <cstdint> <functional> <map> <memory> <optional>
    <span> <string> <string_view> <utility> <variant> <vector> <fmt/format.h> <tl/expected.hpp>)
set(VELTRINO_PCH_asio <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp>
    <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
    <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
    <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>)
set(VELTRINO_PCH_tests <gmock/gmock.h> <gtest/gtest.h>)

function(veltrino_precompile target)
  set(headers)
  foreach(set_name ${ARGN})
    list(APPEND headers ${VELTRINO_PCH_${set_name}})
  endforeach()
  if(headers)
    target_precompile_headers(${target} PRIVATE ${headers})
    # clang stamps a precompiled header with its build time, so every rebuild of it
    # differs and no object that uses it is ever taken from the compiler cache.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    endif()
  endif()
endfunction()

# Test code is built for a short build, not for speed: its own objects take the tree's
# VELTRINO_TEST_CODE_FLAGS (the presets set -O1 -g1 for g++, -O0 under the sanitizers),
# while the code under test keeps the tree's flags. Optimising and describing every
# gtest body and coroutine frame in full cost more than half of a test object.
function(veltrino_test_code_flags target)
  if(VELTRINO_TEST_CODE_FLAGS)
    separate_arguments(flags UNIX_COMMAND "${VELTRINO_TEST_CODE_FLAGS}")
    target_compile_options(${target} PRIVATE ${flags})
  endif()
endfunction()

# A program a user runs. Every one is built into the tree's bin/. `cmake --install build
# [--prefix DIR]` (/usr/local by default) puts it into the version's own folder,
# <prefix>/lib/veltrino/versions/<version>/, beside the other programs and the file
# manager's module; <prefix>/lib/veltrino/current links to that folder (the updater moves
# it) and <prefix>/bin/<program> to current/<program>. In both places a program finds the
# service beside its own resolved path.
include(GNUInstallDirs)
set(VELTRINO_INSTALL_ROOT ${CMAKE_INSTALL_LIBDIR}/veltrino)
set(VELTRINO_INSTALL_VERSION_DIR ${VELTRINO_INSTALL_ROOT}/versions/${PROJECT_VERSION})

# At install time: the symbolic link `link` (below the prefix unless absolute) to `target`.
function(veltrino_install_link target link)
  install(CODE "
    set(link \"${link}\")
    if(NOT IS_ABSOLUTE \"\${link}\")
      set(link \"\${CMAKE_INSTALL_PREFIX}/\${link}\")
    endif()
    set(link \"\$ENV{DESTDIR}\${link}\")
    get_filename_component(folder \"\${link}\" DIRECTORY)
    file(MAKE_DIRECTORY \"\${folder}\")
    file(REMOVE \"\${link}\")
    file(CREATE_LINK \"${target}\" \"\${link}\" SYMBOLIC)
    message(STATUS \"Linking: \${link} -> ${target}\")")
endfunction()

install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VELTRINO_INSTALL_VERSION_DIR}\")")
veltrino_install_link(versions/${PROJECT_VERSION} ${VELTRINO_INSTALL_ROOT}/current)

function(veltrino_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  install(TARGETS ${target} RUNTIME DESTINATION ${VELTRINO_INSTALL_VERSION_DIR})
  file(RELATIVE_PATH to_current ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
       ${CMAKE_INSTALL_PREFIX}/${VELTRINO_INSTALL_ROOT}/current/${target})
  veltrino_install_link(${to_current} ${CMAKE_INSTALL_BINDIR}/${target})
endfunction()

# A test executable: the test-code flags, a precompiled header of the named sets plus the
# test framework, and discovery with labels under `component`.
function(veltrino_test_executable target component)
  veltrino_test_code_flags(${target})
  veltrino_precompile(${target} ${ARGN} tests)
  veltrino_discover_tests(${target} ${component})
endfunction()

function(veltrino_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cc)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  veltrino_coroutine_warnings(${name})
  veltrino_precompile(${name} ${ARG_PCH})

  if(VELTRINO_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cc)
    if(tests)
      add_executable(${name}-tests ${tests})
      target_include_directories(${name}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                       ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${name}-tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
      veltrino_coroutine_warnings(${name}-tests)
      veltrino_test_executable(${name}-tests ${name} ${ARG_PCH})
    endif()
  endif()
endfunction()

# One libFuzzer executable per fuzz/<name>_fuzz.cc of the calling component, linked to
# the component (its private headers in reach) and built by the fuzz preset's `fuzzers`
# target.
function(veltrino_fuzz_targets component)
  if(NOT VELTRINO_BUILD_FUZZ)
    return()
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cc)
  foreach(fuzzer ${fuzzers})
    get_filename_component(fuzz_name ${fuzzer} NAME_WE)
    add_executable(${fuzz_name} ${fuzzer})
    target_include_directories(${fuzz_name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${fuzz_name} PRIVATE ${component})
    target_compile_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers ${fuzz_name})
  endforeach()
endfunction()
