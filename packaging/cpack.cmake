# One Debian package, kestrelbox, with everything the project installs.
# `cpack -G DEB` in a build tree writes kestrelbox_<version>_<arch>.deb.

# What the package holds; `cmake --build <tree> --target package-contents` builds only that.
add_custom_target(package-contents)
add_dependencies(package-contents kb_man_page kb_changelog)
foreach(target kestrelbox-roon KestrelBoxCompanion kb_companion_man_page)
  if(TARGET ${target})
    add_dependencies(package-contents ${target})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrelbox)
set(CPACK_PACKAGE_VENDOR KestrelBox)
set(CPACK_PACKAGE_CONTACT "KestrelBox <${KB_CONTACT_EMAIL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "share Roon and desktop playback with the KestrelBox service")
set(CPACK_PACKAGE_DESCRIPTION
    "KestrelBox shows what is playing at home on the KestrelBox service, where\n\
tracks can be marked as favorites and finished plays are scrobbled.\n\
\n\
This package holds the connector kestrelbox-roon, which registers with a Roon\n\
Core as an extension and uploads its zones and covers, with a systemd service\n\
for headless hosts and a user service, and the KestrelBox tray companion for\n\
desktop sessions.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${KB_WEBSITE})
# Library dependencies come from dpkg-shlibdeps; adduser is what the maintainer scripts call.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
if(TARGET KestrelBoxCompanion)
  # Qt's Wayland platform plugin: without it the companion needs X11 (Xwayland) on a Wayland desktop.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
