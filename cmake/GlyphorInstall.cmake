# Install helpers shared by the folders that install programs.

# glyphor_install_manual(glyphor-qr) installs docs/glyphor-qr.1 into share/man/man1, compressed
# as man finds it and Debian expects it (-n: no time stamp, so the file is the same in every
# build). The compressed page is built with the default target, as glyphor_manual_glyphor-qr.
function(glyphor_install_manual name)
    set(page ${PROJECT_SOURCE_DIR}/docs/${name}.1)
    set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${name}.1.gz)
    add_custom_command(OUTPUT ${compressed}
        COMMAND sh -c "gzip -9n -c '${page}' > '${compressed}'"
        DEPENDS ${page} VERBATIM)
    add_custom_target(glyphor_manual_${name} ALL DEPENDS ${compressed})
    install(FILES ${compressed} DESTINATION share/man/man1)
endfunction()
