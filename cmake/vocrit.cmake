# Helpers shared by the folders' CMakeLists.txt files.

# GCC's -Wfree-nonheap-object fires on containers filled through pointer casts; the build is
# kept clear of it, so it is an error in the engine and its tests.
set(VOCRIT_STRICT_WARNINGS $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Werror=free-nonheap-object>)

# vocrit_area(NAME [DEPS ...]): a static internal library made of every .cpp/.c file in the
# calling folder and its subfolders (new files need no CMake edit; re-run cmake or let the
# CONFIGURE_DEPENDS glob notice them).
function(vocrit_area name)
  cmake_parse_arguments(A "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(x ${A_EXCLUDE})
    list(FILTER A_SOURCES EXCLUDE REGEX "${x}")
  endforeach()
  if(NOT A_SOURCES)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src)
    if(A_DEPS)
      target_link_libraries(${name} INTERFACE ${A_DEPS})
    endif()
    set_property(GLOBAL APPEND PROPERTY VOCRIT_AREAS ${name})
    return()
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter ${VOCRIT_STRICT_WARNINGS})
  set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
                                           VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(${name} PRIVATE VOCRIT_BUILDING_LIBRARY)
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY VOCRIT_AREAS ${name})
endfunction()

# vocrit_test(NAME SOURCES... LIBS ... [ENV VAR=VALUE ...] [LABELS ...] [NO_CTEST] [WIDTHS]): one
# gtest program, registered with ctest as one entry (give ENV for scenarios that need their own
# process; NO_CTEST when every case is registered separately with vocrit_test_case). WIDTHS
# registers it twice more, as NAME_isa_avx2 and NAME_isa_none, with the engine's kernels capped
# at that width (VOCRIT_CPU_ISA), so that a wide machine also runs the narrower paths.
function(vocrit_test name)
  cmake_parse_arguments(T "NO_CTEST;WIDTHS" "" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src
                                             ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock pthread)
  target_compile_options(${name} PRIVATE ${VOCRIT_STRICT_WARNINGS})
  if(T_NO_CTEST)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_WIDTHS)
    foreach(isa avx2 none)
      add_test(NAME ${name}_isa_${isa} COMMAND ${name})
      set_tests_properties(${name}_isa_${isa} PROPERTIES TIMEOUT 600 ENVIRONMENT "${T_ENV};VOCRIT_CPU_ISA=${isa}")
      if(T_LABELS)
        set_tests_properties(${name}_isa_${isa} PROPERTIES LABELS "${T_LABELS}")
      endif()
    endforeach()
  endif()
endfunction()

# vocrit_test_case(NAME PROGRAM FILTER [ENV ...]): one more ctest entry over an existing
# test program, for a scenario that must run in a process of its own.
function(vocrit_test_case name program filter)
  cmake_parse_arguments(C "" "" "ENV" ${ARGN})
  add_test(NAME ${name} COMMAND ${program} --gtest_filter=${filter})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(C_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${C_ENV}")
  endif()
endfunction()
