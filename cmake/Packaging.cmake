# Installs the bridge like system software (binary, per-user service, udev rule, man page,
# macOS launch agent) and packs the same files into a .deb with CPack.
include(GNUInstallDirs)

install(TARGETS korvel-bridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The service files name the installed binary. The prefix is only known when installing
# (cmake --install --prefix, DESTDIR, CPack's staging), so they are filled in then.
function(korvel_install_with_binary_path template destination)
  get_filename_component(name ${template} NAME_WLE)
  set(staged ${CMAKE_CURRENT_BINARY_DIR}/packaging/installed/${name})
  install(CODE "
    set(KORVEL_BRIDGE_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/korvel-bridge\")
    configure_file(\"${template}\" \"${staged}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\" TYPE FILE FILES \"${staged}\")")
endfunction()

# systemd and udev look in lib/ under the prefix, whatever the libdir of the platform.
korvel_install_with_binary_path(${CMAKE_CURRENT_SOURCE_DIR}/packaging/korvel-bridge.service.in lib/systemd/user)
install(FILES packaging/70-korvel02.rules DESTINATION lib/udev/rules.d)
if(APPLE)
  korvel_install_with_binary_path(${CMAKE_CURRENT_SOURCE_DIR}/packaging/example.korvel.bridge.plist.in Library/LaunchAgents)
endif()

configure_file(packaging/korvel-bridge.1.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/korvel-bridge.1 @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/korvel-bridge.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvel-bridge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local bridge between web pages and a Korvel02 hardware wallet")
set(CPACK_PACKAGE_CONTACT "KorvelBridge maintainers <bridge@korvel.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION "A small daemon on 127.0.0.1:8178 that lists the attached Korvel02 wallets and
relays WebSocket messages from allowed web pages to one wallet as U2F HID packets.
It comes with a systemd user service and a udev rule that lets the logged-in user
open the wallet.")
include(CPack)
