# `make install` (cmake --install, PREFIX respected, DESTDIR honoured): the launcher with the demo
# app, a desktop entry whose StartupWMClass matches the app window's class, so the desktop groups
# the window under the entry, and the icon. Everything goes in the component "lumero"; the manifest
# that `make uninstall` reads lists each file.
include(GNUInstallDirs)

set(TAVIN_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
cmake_path(NORMAL_PATH TAVIN_PACKAGING_DIR)

install(PROGRAMS ${CMAKE_BINARY_DIR}/lumero DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lumero)
install(FILES ${TAVIN_PACKAGING_DIR}/lumero.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${TAVIN_APP_ID}.svg COMPONENT lumero)

# The desktop entry names the installed launcher by its absolute path, which is only known at
# install time (cmake --install --prefix overrides the configured prefix), so it is written then.
install(CODE "
  set(TAVIN_APP_ID [==[${TAVIN_APP_ID}]==])
  set(TAVIN_APP_NAME [==[${TAVIN_APP_NAME}]==])
  set(TAVIN_BINDIR [==[${CMAKE_INSTALL_BINDIR}]==])
  set(TAVIN_DATADIR [==[${CMAKE_INSTALL_DATADIR}]==])
  set(TAVIN_DESKTOP_TEMPLATE [==[${TAVIN_PACKAGING_DIR}/lumero.desktop.in]==])
  set(TAVIN_DESKTOP_STAGING [==[${CMAKE_BINARY_DIR}/packaging]==])
  include([==[${CMAKE_CURRENT_LIST_DIR}/DesktopEntry.cmake]==])
" COMPONENT lumero)
