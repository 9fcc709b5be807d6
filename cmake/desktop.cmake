# Desktop integration and packaging: what `cmake --install` puts under a prefix, and the
# .deb that CPack makes from it (scripts/package.sh, `make package`).
#
# Installed layout (prefix /usr in the package, /usr/local by default):
#   lib/quelvio/        quelvio, quelvio-service and the speech libraries they load
#                       (found through the run path $ORIGIN)
#   bin/quelvio         a link to lib/quelvio/quelvio
#   share/applications/com.quelvio.app.desktop, share/metainfo/com.quelvio.app.metainfo.xml,
#   share/icons/hicolor/…/com.quelvio.app{,-symbolic}.{png,svg}, share/man/man1/quelvio.1.gz,
#   share/doc/quelvio/{copyright,changelog.gz}

include(GNUInstallDirs)

set(QUELVIO_WEBSITE "https://quelvio.app")
set(QUELVIO_SUPPORT_URL "https://quelvio.app/support")
set(QUELVIO_DEVELOPER "The Quelvio developers")
set(QUELVIO_MAINTAINER "The Quelvio developers <packages@quelvio.app>")
# No open licence has been chosen for Quelvio's own code (see packaging/copyright).
set(QUELVIO_LICENSE_SPDX "LicenseRef-proprietary")

# The practice service is a CMake project of its own (service/); scripts/build.sh puts
# its executable beside the application.
set(QUELVIO_SERVICE_BINARY "${CMAKE_BINARY_DIR}/quelvio-service"
    CACHE FILEPATH "The built practice service to install beside the application")

# Not the (possibly multiarch) libdir: these are the application's own, not shared ones.
set(quelvio_private_dir "lib/quelvio")
set(quelvio_packaging "${PROJECT_SOURCE_DIR}/packaging")
set(quelvio_generated "${CMAKE_BINARY_DIR}/packaging")

# The build tree finds its icons the way an installed copy does: build/share/icons.
file(COPY "${quelvio_packaging}/icons/hicolor" DESTINATION "${CMAKE_BINARY_DIR}/share/icons")

configure_file("${quelvio_packaging}/com.quelvio.app.metainfo.xml.in"
               "${quelvio_generated}/com.quelvio.app.metainfo.xml" @ONLY)

# Debian wants the manual and the changelog compressed, and without a time stamp.
find_program(QUELVIO_GZIP gzip REQUIRED)
foreach(pair "quelvio.1:quelvio.1.gz" "changelog:changelog.gz")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  add_custom_command(
    OUTPUT "${quelvio_generated}/${target}"
    COMMAND "${QUELVIO_GZIP}" -9 -n -c "${quelvio_packaging}/${source}" > "${quelvio_generated}/${target}"
    DEPENDS "${quelvio_packaging}/${source}"
    VERBATIM)
  list(APPEND quelvio_compressed "${quelvio_generated}/${target}")
endforeach()
add_custom_target(quelvio_packaging_files ALL DEPENDS ${quelvio_compressed})

set_target_properties(quelvio PROPERTIES INSTALL_RPATH "$ORIGIN")
# The About window's links and names, the same as the software centre's.
target_compile_definitions(quelvio PRIVATE QUELVIO_WEBSITE="${QUELVIO_WEBSITE}"
                                           QUELVIO_SUPPORT_URL="${QUELVIO_SUPPORT_URL}"
                                           QUELVIO_DEVELOPER="${QUELVIO_DEVELOPER}")
install(TARGETS quelvio RUNTIME DESTINATION "${quelvio_private_dir}")

# Everything else in lib/quelvio is installed by script, after a check, so a missing
# piece stops the install with a clear message instead of giving a package that breaks
# on first use. The speech libraries are the ones native/synthesiser copies beside the
# built application (QUELVIO_SHIPPED_LIBRARIES).
install(CODE "
  # file(INSTALL) adds DESTDIR itself; the other calls are given it.
  set(private \"\${CMAKE_INSTALL_PREFIX}/${quelvio_private_dir}\")
  set(staged \"\$ENV{DESTDIR}\${private}\")
  foreach(needed \"${QUELVIO_SERVICE_BINARY}\" ${QUELVIO_SHIPPED_LIBRARIES})
    if(NOT EXISTS \"\${needed}\")
      message(FATAL_ERROR \"\${needed} is missing: build everything first (scripts/build.sh)\")
    endif()
  endforeach()
  file(INSTALL \"${QUELVIO_SERVICE_BINARY}\" DESTINATION \"\${private}\" USE_SOURCE_PERMISSIONS)
  foreach(library ${QUELVIO_SHIPPED_LIBRARIES})
    file(INSTALL \"\${library}\" DESTINATION \"\${private}\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  if(CMAKE_INSTALL_DO_STRIP)
    file(GLOB installed \"\${staged}/quelvio-service\" \"\${staged}/lib*.so*\")
    foreach(file IN LISTS installed)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment
                              --remove-section=.note \"\${file}\" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK \"../${quelvio_private_dir}/quelvio\"
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quelvio\" SYMBOLIC)
")

# The file names match the application id, so the desktop ties the window, the entry
# and the software centre's listing together.
install(FILES "${quelvio_packaging}/quelvio.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications"
        RENAME com.quelvio.app.desktop)
install(FILES "${quelvio_generated}/com.quelvio.app.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
install(DIRECTORY "${quelvio_packaging}/icons/hicolor" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons")
install(FILES "${quelvio_packaging}/icons/com.quelvio.app.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
install(FILES "${quelvio_packaging}/icons/com.quelvio.app-symbolic.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/symbolic/apps")
install(FILES "${quelvio_generated}/quelvio.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${quelvio_packaging}/copyright" "${quelvio_generated}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The package. Installing and packaging build nothing themselves (scripts/package.sh
# builds what the package holds), so packaging never waits for every test program.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quelvio)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "${QUELVIO_DEVELOPER}")
set(CPACK_PACKAGE_CONTACT "${QUELVIO_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "practise spoken English with a conversation partner")
# The long description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Quelvio is a conversation partner for learners of English. Talk with it by
typing or speaking, and every turn is checked for grammar, vocabulary,
naturalness and pronunciation; the corrections appear beside the
conversation. Speech recognition, speech synthesis and the partner itself
run on this computer.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUELVIO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QUELVIO_WEBSITE}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Libraries from the binaries themselves; tar needs bzip2 to unpack the voice model.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bzip2")
# A keyring keeps the sign-in; the page's pictograms are colour emoji.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | org.freedesktop.secrets, fonts-noto-color-emoji")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
include(CPack)
