# GLYPHOR_SANITIZE applies to every target in the tree, so libraries and their tests agree.
if(GLYPHOR_SANITIZE)
    set(_flags -fsanitize=${GLYPHOR_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_compile_options(${_flags} -O1 -g)
    add_link_options(${_flags})
endif()
