# Helpers that give every target of ours the same warnings, layout and test wiring.

# Our own code only; third-party headers come in as SYSTEM. Warnings are errors where
# GLYPHOR_WERROR is on (the test command and CI), so a user's or a packager's build with another
# compiler or other flags is not stopped by a warning.
# CONVERSION adds -Wconversion for libraries that pack bytes.
function(glyphor_warnings target)
    cmake_parse_arguments(ARG "CONVERSION" "" "" ${ARGN})
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow)
    if(GLYPHOR_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
    if(ARG_CONVERSION)
        # clang folds sign conversions into -Wconversion; gcc does not. Keep both alike.
        target_compile_options(${target} PRIVATE -Wconversion -Wno-sign-conversion)
    endif()
endfunction()

# glyphor_add_library(qr SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [CONVERSION])
# makes glyphor_qr with alias glyphor::qr and public headers in qr/include.
function(glyphor_add_library name)
    cmake_parse_arguments(ARG "CONVERSION" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    set(target glyphor_${name})
    add_library(${target} STATIC ${ARG_SOURCES})
    add_library(glyphor::${name} ALIAS ${target})
    target_include_directories(${target}
        PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC glyphor::base ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    if(ARG_CONVERSION)
        glyphor_warnings(${target} CONVERSION)
    else()
        glyphor_warnings(${target})
    endif()
endfunction()

# The Ceph cluster that the tests labelled ceph share (tests/s3/): one per build tree, in a folder
# whose path stays short (the daemons' Unix sockets live in it).
string(MD5 glyphor_tree_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${glyphor_tree_hash}" 0 8 glyphor_tree_hash)
set(GLYPHOR_CEPH_BASE "/tmp/glyphor-ceph-${glyphor_tree_hash}")
set(GLYPHOR_CEPH_ENV "${GLYPHOR_CEPH_BASE}/s3.env")

# glyphor_ceph_tests(TEST ...) makes tests of add_test (shell scripts) use the shared cluster:
# label ceph, the fixture that starts it first, its env file in GLYPHOR_CEPH_ENV, and exit
# status 77 for "skipped" (no root). GoogleTest binaries take the CEPH option of
# glyphor_add_tests instead.
function(glyphor_ceph_tests)
    set_property(TEST ${ARGN} APPEND PROPERTY LABELS ceph)
    set_property(TEST ${ARGN} APPEND PROPERTY FIXTURES_REQUIRED ceph_cluster)
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT GLYPHOR_CEPH_ENV=${GLYPHOR_CEPH_ENV})
    set_property(TEST ${ARGN} PROPERTY SKIP_RETURN_CODE 77)
endfunction()

# glyphor_add_tests(qr SOURCES ... [LIBS ...] [LABELS ...] [ENVIRONMENT ...] [INCLUDES ...]
# [DEFINITIONS ...] [CEPH] [SLOW SUITE...]) makes one gtest binary per library, glyphor_qr_tests,
# whose tests CTest discovers when they are run (so a broken binary fails the test run, not the
# build). INCLUDES and DEFINITIONS are the binary's own include folders and compile definitions.
# CEPH: its tests use the shared Ceph cluster through "support/ceph_cluster.h" (label ceph). The
# tests of each SLOW suite also get the label "slow" (sanitizer passes leave them out).
function(glyphor_add_tests name)
    cmake_parse_arguments(ARG "CEPH" "" "SOURCES;LIBS;LABELS;ENVIRONMENT;INCLUDES;DEFINITIONS;SLOW"
        ${ARGN})
    set(target glyphor_${name}_tests)
    if(ARG_CEPH)
        list(APPEND ARG_LABELS ceph)
        list(APPEND ARG_ENVIRONMENT GLYPHOR_CEPH_ENV=${GLYPHOR_CEPH_ENV})
        list(APPEND ARG_INCLUDES ${PROJECT_SOURCE_DIR}/tests)
        list(APPEND ARG_LIBS glyphor::platform)
    endif()
    add_executable(${target} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/sanitizer_hooks.cpp)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${ARG_INCLUDES})
    target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
    glyphor_warnings(${target})
    gtest_discover_tests(${target}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 120
        TEST_LIST ${target}_TESTS)
    # gtest_discover_tests flattens lists given in PROPERTIES ("LABELS a;b" became LABELS a plus
    # a property named b, so `ctest -L tsan` found nothing); a script run after discovery sets
    # them on the discovered tests instead.
    set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_props.cmake)
    set(props "LABELS [==[${name};${ARG_LABELS}]==]")
    if(ARG_ENVIRONMENT)
        string(APPEND props " ENVIRONMENT [==[${ARG_ENVIRONMENT}]==]")
    endif()
    if(ARG_CEPH)
        string(APPEND props " FIXTURES_REQUIRED ceph_cluster")
    endif()
    set(slow "")
    foreach(suite ${ARG_SLOW})
        string(APPEND slow "  foreach(test \${${target}_TESTS})\n"
            "    if(test MATCHES \"^${suite}\\\\.\")\n"
            "      set_tests_properties(\${test} PROPERTIES LABELS [==[${name};${ARG_LABELS};slow]==])\n"
            "    endif()\n  endforeach()\n")
    endforeach()
    file(WRITE ${props_file}
        "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES ${props})\n"
        "${slow}endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()

# glyphor_add_bench(qr_bench [LIBS ...] [INCLUDES ...] [DEFINITIONS ...]) makes the Google
# Benchmark program qr_bench from qr_bench.cpp in the calling folder.
function(glyphor_add_bench name)
    cmake_parse_arguments(ARG "" "" "LIBS;INCLUDES;DEFINITIONS" ${ARGN})
    add_executable(${name} ${name}.cpp)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
    target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
    glyphor_warnings(${name})
endfunction()
