# Run by cmake --install (see DesktopInstall.cmake): the link on the command path and the
# desktop launcher, both of which name the installed program.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

file(MAKE_DIRECTORY "${root}/bin")
message(STATUS "Installing: ${root}/bin/quarvel")
file(CREATE_LINK "../${QUARVEL_INSTALL_DIR}/quarvel" "${root}/bin/quarvel" SYMBOLIC)

# The launcher format quotes an argument holding blanks or its reserved characters; inside the
# quotes, a backslash, a double quote, "`" and "$" are escaped with a backslash.
set(exec "${CMAKE_INSTALL_PREFIX}/bin/quarvel")
string(REGEX MATCH "[] \t\n\"'\\\\><~|&;$*?#()`[]" needs_quotes "${exec}")
if(needs_quotes)
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
# A literal percent sign is doubled, or it would be read as a field code like the "%u" after it.
string(REPLACE "%" "%%" exec "${exec}")
# The launcher file itself escapes every backslash once more.
string(REPLACE "\\" "\\\\" exec "${exec}")
set(QUARVEL_DESKTOP_EXEC "${exec}")
set(QUARVEL_DESKTOP_NAME "Tessivar")
set(QUARVEL_DESKTOP_COMMENT "Your own personal AI assistant")
set(QUARVEL_DESKTOP_ICON "${QUARVEL_IDENTIFIER}")
# Staged under a name of this install's own, so installs to several places at once do not meet.
string(RANDOM LENGTH 12 staged_suffix)
set(staged "${QUARVEL_DESKTOP_STAGED}.${staged_suffix}")
configure_file("${QUARVEL_DESKTOP_TEMPLATE}" "${staged}" @ONLY)
get_filename_component(launcher_name "${QUARVEL_DESKTOP_STAGED}" NAME)
# file(INSTALL) puts DESTDIR in front itself.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${staged}"
     RENAME "${launcher_name}")
file(REMOVE "${staged}")

# A real install (not a package staged under DESTDIR) refreshes the desktop's cache of which
# launcher opens which scheme.
if("$ENV{DESTDIR}" STREQUAL "")
  find_program(update_desktop_database update-desktop-database)
  if(update_desktop_database)
    execute_process(COMMAND "${update_desktop_database}" -q "${root}/share/applications")
  endif()
endif()
