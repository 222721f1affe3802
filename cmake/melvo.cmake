# melvo_library(NAME SOURCES ... [LIBS ...]): a room's static library; includes are rooted at src/.
function(melvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# melvo_test(NAME SOURCES ... [LIBS ...]): one GoogleTest executable, its cases registered with CTest.
# Tests run with the build folder as working directory and MELVO_BUILD_DIR/MELVO_SOURCE_DIR set.
function(melvo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "MELVO_BUILD_DIR=${PROJECT_BINARY_DIR}"
               ENVIRONMENT_MODIFICATION "MELVO_SOURCE_DIR=set:${PROJECT_SOURCE_DIR}"
               LABELS "${ARG_LABELS}"
    DISCOVERY_TIMEOUT 30)
endfunction()
