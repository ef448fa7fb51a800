# Installs the bridge like system software (binary, per-user socket and service, udev rule,
# man page, README, example pages with the client library they load, licence, macOS launch
# agent) and packs the same files into a .deb with CPack.
include(GNUInstallDirs)

set(KORVEL_PACKAGE_RELEASE 1 CACHE STRING
    "Debian revision of the package: raise it for a rebuild (another domain list) to be a newer version")
if(NOT KORVEL_PACKAGE_RELEASE MATCHES "^[0-9][0-9A-Za-z.+~]*$")
  message(FATAL_ERROR "KORVEL_PACKAGE_RELEASE must be a Debian revision such as 2, not '${KORVEL_PACKAGE_RELEASE}'")
endif()
set(KORVEL_DEB_VERSION ${PROJECT_VERSION}-${KORVEL_PACKAGE_RELEASE})
set(KORVEL_MAINTAINER "KorvelBridge maintainers <bridge@korvel.example>")
set(packaging_dir ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/korvel-bridge)
# Directories that installing creates. A restrictive umask still narrows them (they are made
# with mkdir), so the package's are set once more before CPack packs them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS korvel-bridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Stripping also drops the compiler's notes, as Debian's own packages do.
if(CMAKE_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/korvel-bridge\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endif()

# The service files name the installed binary. The prefix is only known when installing
# (cmake --install --prefix, DESTDIR, CPack's staging), so they are filled in then.
function(korvel_install_with_binary_path template destination)
  get_filename_component(name ${template} NAME_WLE)
  set(staged ${packaging_dir}/installed/${name})
  install(CODE "
    set(KORVEL_BRIDGE_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/korvel-bridge\")
    configure_file(\"${template}\" \"${staged}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\" TYPE FILE FILES \"${staged}\")")
endfunction()

# Each platform's service manager: launchd on macOS; systemd and udev elsewhere, which
# look in lib/ under the prefix, whatever the libdir of the platform.
if(APPLE)
  korvel_install_with_binary_path(${CMAKE_CURRENT_SOURCE_DIR}/packaging/example.korvel.bridge.plist.in Library/LaunchAgents)
else()
  korvel_install_with_binary_path(${CMAKE_CURRENT_SOURCE_DIR}/packaging/korvel-bridge.service.in lib/systemd/user)
  install(FILES packaging/korvel-bridge.socket DESTINATION lib/systemd/user)
  install(FILES packaging/70-korvel02.rules DESTINATION lib/udev/rules.d)
endif()

# The licence in Debian's machine-readable form: its text indented, blank lines as " .".
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" copyright_line "${license}")
set(KORVEL_COPYRIGHT "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*Copyright[^\n]*\n\n" "" license "${license}")
string(STRIP "${license}" license)
string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " KORVEL_LICENSE_TEXT " ${license}")
configure_file(packaging/debian/copyright.in ${packaging_dir}/copyright @ONLY)

# The changelog names the release and the domains this build allows, on the build's date.
string(TIMESTAMP KORVEL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
list(TRANSFORM KORVEL_WEB_DOMAINS PREPEND "    " OUTPUT_VARIABLE web_domains)
list(JOIN web_domains "\n" KORVEL_WEB_DOMAINS_TEXT)
configure_file(packaging/debian/changelog.in ${packaging_dir}/changelog.Debian @ONLY)
configure_file(packaging/korvel-bridge.1.in ${packaging_dir}/korvel-bridge.1 @ONLY)

# Compressed without a name or time stamp, so the same input gives the same bytes; the README
# as Debian compresses documentation, the example pages left as they are, to be served.
find_program(GZIP gzip REQUIRED)
foreach(file korvel-bridge.1 changelog.Debian)
  add_custom_command(OUTPUT ${packaging_dir}/${file}.gz
                     COMMAND ${GZIP} -9nkf ${packaging_dir}/${file}
                     DEPENDS ${packaging_dir}/${file} VERBATIM)
  list(APPEND compressed ${packaging_dir}/${file}.gz)
endforeach()
add_custom_command(OUTPUT ${packaging_dir}/README.md.gz
                   COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${packaging_dir}/README.md
                   COMMAND ${GZIP} -9nf ${packaging_dir}/README.md
                   DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/README.md VERBATIM)
add_custom_target(korvel_compressed_docs ALL DEPENDS ${compressed} ${packaging_dir}/README.md.gz)

install(FILES ${packaging_dir}/korvel-bridge.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${packaging_dir}/copyright ${packaging_dir}/changelog.Debian.gz ${packaging_dir}/README.md.gz
        DESTINATION ${doc_dir})
# The example pages load the client library from beside them, as from the repository: so it
# stands, and serving the folder serves them.
install(DIRECTORY examples/ DESTINATION ${doc_dir}/examples)
install(FILES clients/js/korvel-bridge.js clients/js/korvel-bridge.d.ts DESTINATION ${doc_dir}/clients/js)
# Only the first release of a version is taken for an initial upload.
if(KORVEL_PACKAGE_RELEASE STREQUAL "1")
  install(FILES packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME korvel-bridge)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvel-bridge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KORVEL_PACKAGE_RELEASE})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local bridge between web pages and a Korvel02 hardware wallet")
set(CPACK_PACKAGE_CONTACT "${KORVEL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVEL_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS udev)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The same package from the same sources, whatever the umask and the time of packing.
set(CPACK_KORVEL_SOURCE_DATE_EPOCH ${KORVEL_SOURCE_DATE_EPOCH})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/stage.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/member-modes.cmake)
# A cross-build is packed for the machine it runs on, not for the one that built it.
if(CMAKE_CROSSCOMPILING AND NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  find_program(DPKG_ARCHITECTURE dpkg-architecture)
  if(DPKG_ARCHITECTURE AND CMAKE_LIBRARY_ARCHITECTURE)
    execute_process(COMMAND ${DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE} -q DEB_HOST_ARCH
                    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
  else()
    message(WARNING "Without dpkg-architecture (package dpkg-dev) and a multiarch compiler, a .deb of this "
                    "cross-build would name the build machine's architecture: set CPACK_DEBIAN_PACKAGE_ARCHITECTURE")
  endif()
endif()
set(CPACK_PACKAGE_DESCRIPTION "A small daemon on 127.0.0.1:8178 that lists the attached Korvel02 wallets
and relays WebSocket messages from allowed web pages to one wallet as U2F
HID packets. It comes with a systemd user socket, enabled for every user,
that starts the bridge on the first connection, and a udev rule that lets
the logged-in user open the wallet.")
include(CPack)
