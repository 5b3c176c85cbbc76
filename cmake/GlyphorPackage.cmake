# The Debian package: everything `cmake --install` puts under the prefix, installed into /usr.
#   cmake --build BUILD --target package    (or: cpack --config BUILD/CPackConfig.cmake)
# Library dependencies come from dpkg-shlibdeps; what the program needs beyond linked libraries
# is listed here. The copyright file, the changelog and the maintainer script live in
# packaging/debian/.
set(GLYPHOR_PACKAGE_MAINTAINER "Glyphor developers <glyphor@example.org>" CACHE STRING
    "The Maintainer field of the Debian package")
set(GLYPHOR_PACKAGE_HOMEPAGE "https://glyphor.example.org/" CACHE STRING
    "The Homepage field of the Debian package")
set(_glyphor_packaging ${PROJECT_SOURCE_DIR}/packaging/debian)

# Debian's documentation files: the machine-readable copyright file, and the changelog a native
# package carries as changelog.gz (compressed without a time stamp, the same in every build).
install(FILES ${_glyphor_packaging}/copyright DESTINATION share/doc/glyphor)
glyphor_install_gzipped(${_glyphor_packaging}/changelog changelog.gz share/doc/glyphor
    glyphor_changelog)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME glyphor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Symbols and debug sections go (CMake's strip); the compiler's notes go too (below).
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/GlyphorPackageStrip.cmake)
set(CPACK_GLYPHOR_STRIP ${CMAKE_STRIP})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "QR Code maker of the ZenkuPinyin input method")
# Lines of at most 80 characters, as Debian asks of a package's description; CPack puts the
# summary above them.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
Glyphor turns text into a QR Code symbol with its own encoder, at every
keystroke, ready to be scanned with a phone: a short text, a business card
(a vCard record a phone adds to its address book) or a long text of up to
300,000 characters, shared as a web page whose address the symbol holds for
three minutes.
.
The symbol can be saved as BMP, PNG or SVG, copied or dragged into another
program; the window is driven from the keyboard and named to screen readers.
.
The package also holds glyphor-qr, which writes BMP, PNG and SVG symbols from
the command line, and zcsd, the small storage service that long texts are
shared through.]=])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # glyphor_<version>_<architecture>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${GLYPHOR_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${GLYPHOR_PACKAGE_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Removal takes away what the program may have written beside its resources.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_glyphor_packaging}/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

if(TARGET glyphor)
    # Qt finds its display plug-ins (X11, Wayland) at run time, the storage client opens libcurl
    # with its first request, and the window's texts are Chinese: none of them shows up among
    # the linked libraries. Qt's own dialogs (files, questions) speak Chinese with Qt's
    # translations, which the window can do without.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS
        "qt6-qpa-plugins, libcurl4, fonts-wqy-microhei | fonts-noto-cjk | fonts-wqy-zenhei")
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n")
endif()

include(CPack)
