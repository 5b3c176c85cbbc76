# Hardened binaries: the flags Debian builds its packages with (fortified libc calls, a strong
# stack protector, format-string checks, full RELRO with immediate binding) and position-
# independent executables, for every target of the tree.
#
# The flags come from dpkg-buildflags where it exists, so a Debian or derivative system gets its
# own vendor's choice (and newer releases their newer flags). Only the hardening part is taken:
# the difference between "hardening=+all" and "hardening=-all", so the build type keeps its own
# optimisation and debug flags, and a packager's DEB_*FLAGS_APPEND cancels out. Elsewhere the same
# set is used as written below.
#
# Sanitizer and fuzzing builds go without it, whatever the option says: the sanitizers intercept
# the very functions _FORTIFY_SOURCE replaces, and their reports should be theirs alone.
option(GLYPHOR_HARDENING "Build with the distribution's hardening flags and as PIE" ON)
if(NOT GLYPHOR_HARDENING OR GLYPHOR_SANITIZE OR GLYPHOR_BUILD_FUZZERS)
    message(STATUS "Hardening: off")
    return()
endif()

find_program(GLYPHOR_DPKG_BUILDFLAGS dpkg-buildflags)
mark_as_advanced(GLYPHOR_DPKG_BUILDFLAGS)

# The flags dpkg-buildflags gives for VARIABLE with hardening=+all and not with hardening=-all.
function(_glyphor_hardening_flags variable out)
    foreach(setting all none)
        if(setting STREQUAL all)
            set(options hardening=+all)
        else()
            set(options hardening=-all)
        endif()
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=${options}
                    ${GLYPHOR_DPKG_BUILDFLAGS} --get ${variable}
            OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE status ERROR_QUIET)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "dpkg-buildflags --get ${variable} failed (${status}); "
                                "configure with -DGLYPHOR_HARDENING=OFF to build without it")
        endif()
        separate_arguments(${setting} UNIX_COMMAND "${flags}")
    endforeach()
    if(none)
        list(REMOVE_ITEM all ${none})
    endif()
    # PIE comes from CMake below, for every compiler; gcc's spec files would not suit clang.
    list(FILTER all EXCLUDE REGEX "^-specs=")
    set(${out} ${all} PARENT_SCOPE)
endfunction()

if(GLYPHOR_DPKG_BUILDFLAGS)
    _glyphor_hardening_flags(CPPFLAGS _glyphor_cppflags)
    _glyphor_hardening_flags(CFLAGS _glyphor_cflags)
    _glyphor_hardening_flags(CXXFLAGS _glyphor_cxxflags)
    _glyphor_hardening_flags(LDFLAGS _glyphor_ldflags)
    set(_glyphor_origin "dpkg-buildflags")
else()
    set(_glyphor_cppflags -D_FORTIFY_SOURCE=2)
    set(_glyphor_cflags -fstack-protector-strong -Wformat -Werror=format-security)
    set(_glyphor_cxxflags ${_glyphor_cflags})
    set(_glyphor_ldflags -Wl,-z,relro -Wl,-z,now)
    set(_glyphor_origin "built-in defaults")
endif()

# _FORTIFY_SOURCE works only on optimised code (glibc warns otherwise), so a Debug build or one
# without a build type goes without it.
set(_glyphor_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
set(_glyphor_fortify ${_glyphor_cppflags})
list(FILTER _glyphor_fortify INCLUDE REGEX "_FORTIFY_SOURCE")
list(FILTER _glyphor_cppflags EXCLUDE REGEX "_FORTIFY_SOURCE")
foreach(flag ${_glyphor_fortify})
    add_compile_options("$<${_glyphor_optimised}:${flag}>")
endforeach()
foreach(flag ${_glyphor_cppflags})
    add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${flag}>")
endforeach()
foreach(flag ${_glyphor_cflags})
    add_compile_options("$<$<COMPILE_LANGUAGE:C>:${flag}>")
endforeach()
foreach(flag ${_glyphor_cxxflags})
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${flag}>")
endforeach()
add_link_options(${_glyphor_ldflags})

include(CheckPIESupported)
check_pie_supported(OUTPUT_VARIABLE _glyphor_pie_output LANGUAGES C CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
    message(WARNING "Executables are not built as PIE: ${_glyphor_pie_output}")
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

set(_glyphor_shown ${_glyphor_cxxflags} ${_glyphor_cppflags})
list(JOIN _glyphor_shown " " _glyphor_shown)
list(JOIN _glyphor_ldflags " " _glyphor_shown_ld)
message(STATUS "Hardening (${_glyphor_origin}): ${_glyphor_shown}; ${_glyphor_fortify} in "
               "optimised builds; linking ${_glyphor_shown_ld}; PIE")
