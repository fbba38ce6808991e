# Two Debian packages from one build, as a daemon is split from its desktop front end:
#   kestrelbox-roon       the connector, its units, man page, system user and state directory;
#                         no GUI or D-Bus library, so a headless host installs it alone.
#   kestrelbox-companion  the tray app with its desktop entry, icon and AppStream metadata.
# `cpack -G DEB` in a build tree writes kestrelbox-roon_<version>_<arch>.deb (and the companion's
# when it is built). Both replace the single package `kestrelbox` of earlier versions.

# What the packages hold; `cmake --build <tree> --target package-contents` builds only that.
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
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL roon)
if(TARGET KestrelBoxCompanion)
  list(APPEND CPACK_COMPONENTS_ALL companion transitional)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${KB_WEBSITE})
# Library dependencies come from dpkg-shlibdeps, for the architecture built (also when cross-built).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  # CPack would name the build machine's architecture; dpkg-shlibdeps is run with DEB_HOST_ARCH=arm64.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The single package of earlier versions: its files move into these two (Breaks and Replaces),
# and the name lives on as an empty transitional package that depends on both. Upgraded rather
# than removed, it leaves none of its old maintainer scripts behind: a removed package keeps its
# postrm until purged, and that one's purge deletes the service user and /var/lib/kestrelbox.
set(kb_old_package "kestrelbox (<< 0.2.0~)")

set(CPACK_DEBIAN_ROON_PACKAGE_NAME kestrelbox-roon)
set(CPACK_DEBIAN_ROON_PACKAGE_SECTION sound)
set(CPACK_COMPONENT_ROON_DESCRIPTION
    "share Roon playback with the KestrelBox service\n\
KestrelBox shows what is playing at home on the KestrelBox service, where\n\
tracks can be marked as favorites and finished plays are scrobbled.\n\
\n\
This package holds the connector kestrelbox-roon, which registers with a Roon\n\
Core as an extension and uploads its zones and covers, with a systemd service\n\
for headless hosts and a user service. It needs no graphical session.")
# adduser is what the maintainer scripts call.
set(CPACK_DEBIAN_ROON_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_ROON_PACKAGE_BREAKS "${kb_old_package}")
set(CPACK_DEBIAN_ROON_PACKAGE_REPLACES "${kb_old_package}")
set(CPACK_DEBIAN_ROON_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)

set(CPACK_DEBIAN_COMPANION_PACKAGE_NAME kestrelbox-companion)
set(CPACK_DEBIAN_COMPANION_PACKAGE_SECTION sound)
set(CPACK_COMPONENT_COMPANION_DESCRIPTION
    "KestrelBox tray companion for desktop sessions\n\
KestrelBox shows what is playing at home on the KestrelBox service, where\n\
tracks can be marked as favorites and finished plays are scrobbled.\n\
\n\
This package holds the tray app KestrelBoxCompanion, which shares what the\n\
desktop's media players play and runs the connector for it. Its secrets are\n\
kept by a Secret Service such as GNOME Keyring, KeePassXC or KWallet.")
# The companion starts the connector of the same build; its libraries come from dpkg-shlibdeps.
set(CPACK_DEBIAN_COMPANION_PACKAGE_DEPENDS "kestrelbox-roon (= ${PROJECT_VERSION})")
# Qt's Wayland platform plugin: without it the companion needs X11 (Xwayland) on a Wayland desktop.
# A Secret Service keeps the storage key: GNOME Keyring, KeePassXC or KWallet's daemon.
set(CPACK_DEBIAN_COMPANION_PACKAGE_RECOMMENDS "qt6-wayland, gnome-keyring | keepassxc | libkf5wallet-bin")
set(CPACK_DEBIAN_COMPANION_PACKAGE_BREAKS "${kb_old_package}")
set(CPACK_DEBIAN_COMPANION_PACKAGE_REPLACES "${kb_old_package}")

set(CPACK_DEBIAN_TRANSITIONAL_PACKAGE_NAME kestrelbox)
set(CPACK_DEBIAN_TRANSITIONAL_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_TRANSITIONAL_PACKAGE_SECTION oldlibs)
set(CPACK_DEBIAN_TRANSITIONAL_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_TRANSITIONAL_DESCRIPTION
    "transitional package for kestrelbox-roon and kestrelbox-companion\n\
KestrelBox is now split into kestrelbox-roon, the connector with its services,\n\
and kestrelbox-companion, the tray app. This package brings in both and can\n\
safely be removed.")
set(CPACK_DEBIAN_TRANSITIONAL_PACKAGE_DEPENDS
    "kestrelbox-roon (= ${PROJECT_VERSION}), kestrelbox-companion (= ${PROJECT_VERSION})")

include(CPack)
