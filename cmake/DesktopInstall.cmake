# Installing on Linux (cmake --install <build> [--prefix <folder>]):
#   <prefix>/lib/quarvel/quarvel           the program; it finds its resources and its desktop
#                                          backend module (libquarvel_gtk.so) beside itself
#   <prefix>/lib/quarvel/resources/        the agent runtime, pellisor and the configuration
#   <prefix>/bin/quarvel                   a link to the program, on the command path
#   <prefix>/share/applications/<identifier>.desktop
#                                          the launcher; it opens quarvel: links (%u), which a
#                                          running instance receives through its second start
#   <prefix>/share/icons/hicolor/<size>/apps/<identifier>.png
# An install without DESTDIR (a real one, not a package being staged) also refreshes the
# desktop's cache of which launcher opens which scheme, when the tool for it is installed.
if(NOT TARGET quarvel)
  return()
endif()

set(quarvel_install_dir lib/quarvel)
install(TARGETS quarvel RUNTIME DESTINATION ${quarvel_install_dir})
if(TARGET quarvel_gtk_module)
  # The desktop backend, which the program loads from beside itself when a display is named.
  install(TARGETS quarvel_gtk_module LIBRARY DESTINATION ${quarvel_install_dir})
endif()
install(DIRECTORY ${CMAKE_BINARY_DIR}/app/resources/ DESTINATION ${quarvel_install_dir}/resources
        USE_SOURCE_PERMISSIONS)

set(quarvel_icon_sizes 32x32 128x128 256x256)
set(quarvel_icon_files 32x32.png 128x128.png 128x128@2x.png)
foreach(size file IN ZIP_LISTS quarvel_icon_sizes quarvel_icon_files)
  install(FILES ${CMAKE_SOURCE_DIR}/app/icons/${file} DESTINATION share/icons/hicolor/${size}/apps
          RENAME ${QUARVEL_IDENTIFIER}.png)
endforeach()

# The launcher names the program by its installed path, which is known only when installing
# (--prefix may differ from the configured prefix): cmake/InstallLauncher.cmake writes it then.
install(CODE "
  set(QUARVEL_INSTALL_DIR \"${quarvel_install_dir}\")
  set(QUARVEL_IDENTIFIER \"${QUARVEL_IDENTIFIER}\")
  set(QUARVEL_DESKTOP_TEMPLATE \"${CMAKE_SOURCE_DIR}/app/desktop/quarvel.desktop.in\")
  set(QUARVEL_DESKTOP_STAGED \"${CMAKE_BINARY_DIR}/app/desktop/${QUARVEL_IDENTIFIER}.desktop\")
")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/InstallLauncher.cmake)
