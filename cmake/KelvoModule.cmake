# Helpers every module uses.
#
# kelvo_module(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
#   A static library linked whole into libkelvo. Its public headers live in <module>/include.
# kelvo_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT <s>] [DEFINITIONS ...] [DEPENDS ...])
#   A GoogleTest executable; every test gets the label "unit" unless LABELS says otherwise. DEFINITIONS are
#   its private compile definitions (paths of peers and fixtures), DEPENDS the targets built before it (the
#   programs those definitions name). Nothing is made when the tests are not built.
# kelvo_benchmark(<name> SOURCES ... [LIBS ...])
#
# Every test executable links the whole stack statically, so a build tree holds the same code and debug
# information once per test (a sanitizer tree over 20 GB). Debug sections are therefore written compressed,
# and test executables are linked position-dependent: a position-independent one carries a relocation for
# every pointer in its data, and the sanitizers' per-check records are mostly pointers.

# g++ 12 at -O2 takes the sized delete of an Asio coroutine frame for a mismatched one (a false positive).
set(kelvo_warnings -Wall -Wextra -Wno-missing-field-initializers -Wno-mismatched-new-delete)
if(KELVO_WERROR)
  list(APPEND kelvo_warnings -Werror)
endif()
if(KELVO_SANITIZE)
  add_compile_options(-fsanitize=${KELVO_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KELVO_SANITIZE})
endif()
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)
check_cxx_compiler_flag(-gz kelvo_compiler_gz)
check_linker_flag(CXX -gz kelvo_linker_gz)
if(kelvo_compiler_gz AND kelvo_linker_gz)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()
check_pie_supported(LANGUAGES C CXX)

function(kelvo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                             PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${kelvo_warnings})
  target_compile_definitions(${name} PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
  target_link_libraries(${name} PUBLIC ${M_PUBLIC_LIBS} PRIVATE ${M_PRIVATE_LIBS})
  set_property(GLOBAL APPEND PROPERTY KELVO_MODULES ${name})
endfunction()

function(kelvo_test name)
  if(NOT KELVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;DEFINITIONS;DEPENDS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE ${kelvo_warnings})
  target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  gtest_discover_tests(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} DISCOVERY_TIMEOUT 60)
  # Labels are set once the discovered tests are known: a list of labels does not survive being passed
  # through the discovery step's properties.
  set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  # Tests of the Docker engine are followed by the leftover check (tests/leftovers).
  set(fixture "")
  if("docker" IN_LIST T_LABELS)
    set(fixture " FIXTURES_REQUIRED kelvo_docker_suite")
  endif()
  file(WRITE ${labels_script}
       "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\"${fixture})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
  foreach(label unit tsan)
    if(label IN_LIST T_LABELS)
      set_property(GLOBAL APPEND PROPERTY KELVO_${label}_TESTS ${name})
    endif()
  endforeach()
endfunction()

# kelvo_unit_tests and kelvo_tsan_tests build exactly the test executables with that label (what the
# sanitizer trees run).
function(kelvo_define_label_targets)
  foreach(label unit tsan)
    get_property(tests GLOBAL PROPERTY KELVO_${label}_TESTS)
    add_custom_target(kelvo_${label}_tests)
    if(tests)
      add_dependencies(kelvo_${label}_tests ${tests})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kelvo_define_label_targets)

function(kelvo_benchmark name)
  if(NOT KELVO_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_compile_options(${name} PRIVATE ${kelvo_warnings})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
