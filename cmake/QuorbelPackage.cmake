# The Debian package, made by scripts/package from the release build with
# CPack's DEB generator: what `cmake --install` puts under /usr, stripped.
# Depends comes from dpkg-shlibdeps (the libraries the executable links);
# a tray application also wants a notification server and a Secret Service
# on the desktop, which the package recommends but cannot require (a desktop
# may bring its own under another name).
# No maintainer scripts: the menu, icon and AppStream caches are refreshed by
# the triggers of the packages that own them, and nothing of the user's is
# touched at install, upgrade or removal.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorbel)
set(CPACK_PACKAGE_VENDOR "Quorbel")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quorbel <support@${QUORBEL_WEB_HOST}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "records calls and delivers them to your account")
set(CPACK_PACKAGE_DESCRIPTION "Quorbel sits in the panel's tray and notices when you are in a call,\n\
in a call application or in a browser tab. It records the call's sound\n\
and your microphone into one stereo file, checks that the recording is a\n\
call, and delivers it to your Quorbel account.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${QUORBEL_WEB_HOST}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "notification-daemon, gnome-keyring | keepassxc | libkf5wallet-bin")
include(CPack)
