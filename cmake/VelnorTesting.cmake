# velnor_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [ISOLATED])
# Builds a doctest program and registers it by target name, so that CTest
# runs it through the cross-compiling emulator (Wine) on Windows builds. It
# links the shared test support (tests/support), built once for all tests.
# ISOLATED runs it in a Wine prefix (so a wineserver) and on an X server of
# its own, for tests that count or read back what their windows hold.
find_path(VELNOR_DOCTEST_DIR doctest.h PATHS /usr/include/doctest NO_CMAKE_FIND_ROOT_PATH REQUIRED)

function(velnor_add_test name)
    cmake_parse_arguments(T "ISOLATED" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE velnor_test_support ${T_LIBS})
    if(WIN32)
        # Console programs without the 'Program Error' dialog on a crash.
        target_link_options(${name} PRIVATE -mconsole)
    endif()
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
    if(T_ISOLATED AND WIN32)
        set_tests_properties(${name} PROPERTIES
            ENVIRONMENT "VELNOR_TEST_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix-${name}")
    endif()
endfunction()
