# The Debian package: everything `cmake --install` puts under the prefix, installed into /usr.
#   cmake --build BUILD --target package    (or: cpack --config BUILD/CPackConfig.cmake)
# Library dependencies come from dpkg-shlibdeps; what the program needs beyond linked libraries
# is listed here.
set(GLYPHOR_PACKAGE_MAINTAINER "Glyphor developers <glyphor@example.org>" CACHE STRING
    "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME glyphor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "QR Code maker of the ZenkuPinyin input method")
set(CPACK_PACKAGE_DESCRIPTION "\
Glyphor turns text into a QR Code symbol with its own encoder: a short text, a business card \
(vCard) or a long text shared as a web page. The window follows every keystroke; glyphor-qr \
writes BMP, PNG and SVG pictures from the command line.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # glyphor_<version>_<architecture>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${GLYPHOR_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

if(TARGET glyphor)
    # Qt finds its display plug-ins (X11, Wayland) at run time, the storage client opens libcurl
    # with its first request, and the window's texts are Chinese: none of them shows up among
    # the linked libraries.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS
        "qt6-qpa-plugins, libcurl4, fonts-wqy-microhei | fonts-noto-cjk | fonts-wqy-zenhei")
endif()

include(CPack)
