# One static library per component: include/ is its public face, src/ the rest,
# tests/<file>_test.cc one GoogleTest file per source file with behaviour worth testing.
include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)

# g++ 12 reports -Wmismatched-new-delete when it inlines one Asio coroutine's start into
# another in the same file: it pairs the frame's recycling operator new with the wrong
# operator delete. The pairing is Asio's own and correct; the warning is a false
# positive of that compiler, so it is off wherever coroutines are written.
function(veltrino_coroutine_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
endfunction()

function(veltrino_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cc)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  veltrino_coroutine_warnings(${name})

  if(VELTRINO_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cc)
    if(tests)
      add_executable(${name}-tests ${tests})
      target_include_directories(${name}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                       ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${name}-tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
      veltrino_coroutine_warnings(${name}-tests)
      gtest_discover_tests(${name}-tests DISCOVERY_TIMEOUT 60
                           PROPERTIES LABELS ${name})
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
