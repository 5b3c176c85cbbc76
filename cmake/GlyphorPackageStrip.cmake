# Run by CPack on the staged package tree, after CMake's strip: the compiler's identification
# (.comment) and the ABI note section (.note) go too, as Debian's own packaging tools strip them.
# The build id (.note.gnu.build-id) stays.
file(GLOB_RECURSE _files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(_file ${_files})
    if(IS_SYMLINK ${_file})
        continue()
    endif()
    file(READ ${_file} _magic LIMIT 4 HEX)
    if(_magic STREQUAL "7f454c46")
        execute_process(
            COMMAND ${CPACK_GLYPHOR_STRIP} --remove-section=.comment --remove-section=.note ${_file}
            RESULT_VARIABLE _status)
        if(NOT _status EQUAL 0)
            message(FATAL_ERROR "could not strip ${_file}")
        endif()
    endif()
endforeach()
