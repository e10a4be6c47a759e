# What `cmake --install` puts where, and the Debian package CPack builds from it.
#
#   cmake --install build --prefix /usr/local
#   (cd build && cpack -G DEB)        # vex-skill_<version>_<arch>.deb
#
# The shell completions and the man page are generated from the built binary,
# so they always describe the command tree that ships with them.
include(GNUInstallDirs)

# Debian's zsh reads packaged completions from vendor-completions; point this
# at share/zsh/site-functions for a zsh that only searches there.
set(VEX_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions"
    CACHE STRING "Where the zsh completion file is installed, relative to the prefix")

set(_vex_docs ${PROJECT_BINARY_DIR}/docs)
set(_vex_doc_files
    ${_vex_docs}/vex-skill
    ${_vex_docs}/_vex-skill
    ${_vex_docs}/vex-skill.fish
    ${_vex_docs}/vex-skill.1
    ${_vex_docs}/vex-skill.1.gz)
add_custom_command(
  OUTPUT ${_vex_doc_files}
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/gen-docs.sh $<TARGET_FILE:vex-skill> ${_vex_docs} ${VEX_VERSION}
  DEPENDS vex-skill ${PROJECT_SOURCE_DIR}/scripts/gen-docs.sh
  COMMENT "Generating shell completions and the vex-skill(1) man page"
  VERBATIM)
add_custom_target(vex_docs ALL DEPENDS ${_vex_doc_files})

install(FILES ${_vex_docs}/vex-skill DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${_vex_docs}/_vex-skill DESTINATION ${VEX_ZSH_COMPLETION_DIR})
install(FILES ${_vex_docs}/vex-skill.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${_vex_docs}/vex-skill.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package. Its Depends line comes from dpkg-shlibdeps, which maps the
# libraries the binary links (libssl, zlib, libfyaml, libc, libstdc++ ...)
# to the Debian packages that ship them, with their versions.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vex-skill")
set(CPACK_PACKAGE_VERSION "${VEX_VERSION}")
set(CPACK_PACKAGE_VENDOR "vex-skill")
set(CPACK_PACKAGE_CONTACT "vex-skill maintainers <vex-skill@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "publish, install and update agent skills in OCI registries")
set(CPACK_PACKAGE_DESCRIPTION
    "vex-skill validates a skill directory (a SKILL.md with YAML frontmatter and\n"
    "the files beside it), publishes it to an OCI registry as an artifact with\n"
    "one tar.gz layer, installs published versions into a local directory,\n"
    "records them in skill-lock.json, lists them and updates them.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is opened at run time (src/registry/curl_loader.cc), so
# dpkg-shlibdeps cannot see it: name it here, at the oldest version whose API
# the tool calls (curl_url_strerror came with 7.80.0).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.80.0)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
