# Where `cmake --install` puts the application, in the layout every Linux
# desktop expects under the prefix (CMAKE_INSTALL_PREFIX, and DESTDIR for a
# staged install):
#   bin/quorbel
#   share/quorbel/                      the info file and the resources the
#                                       program reads at run time
#   share/applications/<id>.desktop     the menu entry and the quorbel: scheme
#   share/icons/hicolor/scalable/apps/<id>.svg
#   share/metainfo/<id>.metainfo.xml
#   share/man/man1/quorbel.1            the manual page
# Nothing else is installed: no tests, benchmarks or tools, and nothing is
# written outside the prefix (the menu and icon caches are the desktop's and
# the package manager's business).
include(GNUInstallDirs)

set(QUORBEL_APP_ID "com.quorbel.desktop")
# The date of the release PROJECT_VERSION names; they change together.
set(QUORBEL_RELEASE_DATE "2026-12-15")

# `cmake --install` and CPack install what was built; they do not build the
# whole tree (tests and benchmarks included) first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(quorbel_install_src ${PROJECT_SOURCE_DIR}/desktop/install)
set(quorbel_install_out ${PROJECT_BINARY_DIR}/install)
configure_file(${quorbel_install_src}/quorbel.info.json.in
               ${quorbel_install_out}/quorbel.info.json @ONLY)
configure_file(${quorbel_install_src}/${QUORBEL_APP_ID}.metainfo.xml.in
               ${quorbel_install_out}/${QUORBEL_APP_ID}.metainfo.xml @ONLY)

install(TARGETS quorbel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${quorbel_install_out}/quorbel.info.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quorbel)
install(FILES ${PROJECT_SOURCE_DIR}/desktop/views/resources/AppleLogo.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quorbel/resources)
install(FILES ${quorbel_install_src}/${QUORBEL_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${quorbel_install_src}/${QUORBEL_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${quorbel_install_out}/${QUORBEL_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${quorbel_install_src}/quorbel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
