# What an installed Quillet consists of, and the Debian package made of it (cpack -G DEB in the build
# tree; scripts/package builds it with the portable folder). The same install rules fill both: the
# program in bin/, its sounds in share/quillet/, the desktop entry and the icon in share/.

install(FILES ${PROJECT_SOURCE_DIR}/resources/desktop/org.quillet.Quillet.desktop
  DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/desktop/org.quillet.Quillet.svg
  DESTINATION share/icons/hicolor/scalable/apps)

# The package's Depends are the packages scripts/packages.txt marks "runtime", in the order listed, so
# the list the machine is set up from and the list the package asks for cannot drift apart.
set(quillet_packages_file ${PROJECT_SOURCE_DIR}/scripts/packages.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${quillet_packages_file})
file(STRINGS ${quillet_packages_file} quillet_package_lines)
set(quillet_runtime_packages)
foreach(line IN LISTS quillet_package_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  if(line MATCHES "^[ \t]*([^ \t]+)[ \t]+runtime[ \t]*$")
    list(APPEND quillet_runtime_packages ${CMAKE_MATCH_1})
  endif()
endforeach()
if(NOT quillet_runtime_packages)
  message(FATAL_ERROR "${quillet_packages_file} marks no package \"runtime\"")
endif()
list(JOIN quillet_runtime_packages ", " quillet_depends)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillet")
set(CPACK_PACKAGE_CONTACT "Quillet maintainers <maintainers@users.noreply.c-seed-a02dd31a.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "push-to-talk dictation for the X11 desktop")
set(CPACK_PACKAGE_DESCRIPTION
  "Hold one key anywhere, speak, release: the words appear as clean written text in the application\n\
that had keyboard focus. Recognition and the optional rewrite by a local language model run on this\n\
machine. Japanese interface; dictation in Japanese or English.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${quillet_depends}")
# Nothing runs at install or removal: the user's settings and history (~/.config/Quillet,
# ~/.local/share/Wordloom) are never the package's files, so apt remove and purge leave them.
include(CPack)
