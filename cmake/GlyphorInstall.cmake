# Install helpers shared by the folders that install programs.

# glyphor_install_gzipped(SOURCE NAME.gz DESTINATION TARGET) installs SOURCE compressed as
# NAME.gz into DESTINATION, as man finds pages and Debian expects documents (-n: no time stamp,
# so the file is the same in every build). It is built with the default target, as TARGET.
function(glyphor_install_gzipped source name destination target)
    set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${name})
    add_custom_command(OUTPUT ${compressed}
        COMMAND sh -c "gzip -9n -c '${source}' > '${compressed}'"
        DEPENDS ${source} VERBATIM)
    add_custom_target(${target} ALL DEPENDS ${compressed})
    install(FILES ${compressed} DESTINATION ${destination})
endfunction()

# glyphor_install_manual(glyphor-qr) installs docs/glyphor-qr.1 into share/man/man1, compressed.
function(glyphor_install_manual name)
    glyphor_install_gzipped(${PROJECT_SOURCE_DIR}/docs/${name}.1 ${name}.1.gz share/man/man1
        glyphor_manual_${name})
endfunction()
