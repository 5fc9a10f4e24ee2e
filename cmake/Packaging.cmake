# What an installed Quillet consists of, and the Debian package made of it (cpack -G DEB in the build
# tree; scripts/package builds it with the portable folder). The same install rules fill both: the
# program in bin/, the inference engines it links in lib/quillet/, its sounds in share/quillet/, the
# desktop entry, the icon, the AppStream metainfo, the man page and the copyright file in share/.

install(FILES ${PROJECT_SOURCE_DIR}/resources/desktop/org.quillet.Quillet.desktop
  DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/desktop/org.quillet.Quillet.svg
  DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/resources/desktop/org.quillet.Quillet.metainfo.xml
  DESTINATION share/metainfo)

# The embedded inference engines (ggml, libllama, libwhisper from scripts/deps) are in no Debian
# package, so the ones the program's link closure reaches are installed beside it, in lib/quillet/,
# where its relative run path finds them (their own run path, $ORIGIN, finds each other). Every other
# library comes from a package named in Depends.
set(quillet_engine_directory ${PROJECT_SOURCE_DIR}/build-deps/prefix/lib)
set_target_properties(quillet PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/quillet")
install(RUNTIME_DEPENDENCY_SET quillet_runtime_libraries
  PRE_INCLUDE_REGEXES "^lib(ggml.*|llama|whisper)\\.so"
  PRE_EXCLUDE_REGEXES ".*"
  POST_INCLUDE_REGEXES "^${quillet_engine_directory}/"
  POST_EXCLUDE_REGEXES ".*"
  DIRECTORIES ${quillet_engine_directory}
  LIBRARY DESTINATION lib/quillet)
# They are built without debugging information; their symbol tables go too, as Debian ships libraries.
install(CODE "set(quillet_strip \"${CMAKE_STRIP}\")")
install(CODE [[
  file(GLOB quillet_engines "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/quillet/lib*.so.*")
  foreach(library IN LISTS quillet_engines)
    if(NOT IS_SYMLINK "${library}")
      execute_process(COMMAND "${quillet_strip}" --strip-unneeded --remove-section=.comment
        --remove-section=.note "${library}" COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endforeach()
]])

# The newest release the metainfo lists is this version's: its date goes into the man page and the
# Debian changelog.
set(quillet_metainfo ${PROJECT_SOURCE_DIR}/resources/desktop/org.quillet.Quillet.metainfo.xml)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${quillet_metainfo})
file(READ ${quillet_metainfo} metainfo)
if(NOT metainfo MATCHES "<release version=\"([^\"]+)\" date=\"([0-9-]+)\"" OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "${quillet_metainfo}: the first <release> must be version ${PROJECT_VERSION}, with its date")
endif()
set(QUILLET_RELEASE_DATE ${CMAKE_MATCH_2})

# The man page, compressed as Debian ships them (-n: no time stamp, so the bytes are reproducible).
configure_file(${PROJECT_SOURCE_DIR}/resources/man/quillet.1.in ${PROJECT_BINARY_DIR}/man/quillet.1 @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/quillet.1.gz
  COMMAND gzip -9nf -k ${PROJECT_BINARY_DIR}/man/quillet.1
  DEPENDS ${PROJECT_BINARY_DIR}/man/quillet.1
  COMMENT "Compressing the man page")
add_custom_target(quillet_man_page ALL DEPENDS ${PROJECT_BINARY_DIR}/man/quillet.1.gz)
add_dependencies(quillet quillet_man_page)
install(FILES ${PROJECT_BINARY_DIR}/man/quillet.1.gz DESTINATION share/man/man1)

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
# Lines of at most 80 characters, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION
  "Hold one key anywhere, speak, release: the words appear as clean written text\n\
in the application that had keyboard focus. Recognition and the optional\n\
rewrite by a local language model run on this machine. Japanese interface;\n\
dictation in Japanese or English.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${quillet_depends}")

# The copyright file (share/doc/quillet/copyright): Quillet's own terms, then each bundled engine's
# licence as its authors wrote it, with the libraries it covers.
set(quillet_licenses_directory ${PROJECT_SOURCE_DIR}/build-deps/prefix/share/licenses)
set(quillet_engine_files_llama.cpp "usr/lib/quillet/libllama.so* usr/lib/quillet/libggml*.so*")
set(quillet_engine_files_whisper.cpp "usr/lib/quillet/libwhisper.so*")
set(quillet_copyright_template ${PROJECT_SOURCE_DIR}/resources/debian/copyright)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${quillet_copyright_template})
file(READ ${quillet_copyright_template} quillet_copyright)
foreach(engine llama.cpp whisper.cpp)
  set(license_file ${quillet_licenses_directory}/${engine}.LICENSE)
  if(NOT EXISTS ${license_file})
    message(FATAL_ERROR "${license_file} is missing: scripts/deps installs the engines with their licences")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${license_file})
  file(READ ${license_file} text)
  string(REGEX MATCHALL "Copyright \\(c\\) [^\n]+" holders "${text}")
  string(REPLACE "Copyright (c) " "" holders "${holders}")
  list(JOIN holders "\n " holders)
  # Inside a field a licence's lines are indented by one space, an empty line written " .".
  string(STRIP "${text}" text)
  string(REPLACE "\n" "\n " text " ${text}")
  string(REGEX REPLACE "\n [ \t]*\n" "\n .\n" text "${text}")
  string(REGEX REPLACE "\n [ \t]*\n" "\n .\n" text "${text}")
  string(APPEND quillet_copyright "\nFiles: ${quillet_engine_files_${engine}}\nCopyright: ${holders}\n"
    "Comment: ${engine}, as bundled\nLicense: MIT\n${text}\n")
endforeach()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/copyright CONTENT "${quillet_copyright}" @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION share/doc/quillet)

# A Debian package carries its changelog: one entry, this release.
execute_process(COMMAND date -u -R -d "${QUILLET_RELEASE_DATE} 00:00:00 UTC"
  OUTPUT_VARIABLE quillet_release_time OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/changelog.Debian CONTENT
  "quillet (${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}) unstable; urgency=medium\n\n\
  * Quillet ${PROJECT_VERSION}.\n\n\
 -- ${CPACK_PACKAGE_CONTACT}  ${quillet_release_time}\n" @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.Debian.gz
  COMMAND gzip -9nf -k ${PROJECT_BINARY_DIR}/changelog.Debian
  DEPENDS ${PROJECT_BINARY_DIR}/changelog.Debian)
add_custom_target(quillet_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
add_dependencies(quillet quillet_changelog)
install(FILES ${PROJECT_BINARY_DIR}/changelog.Debian.gz DESTINATION share/doc/quillet)

# Nothing runs at install or removal: the user's settings and history (~/.config/Quillet,
# ~/.local/share/Wordloom) are never the package's files, so apt remove and purge leave them.
include(CPack)
