# What `cmake --install` lays out below its prefix, which plays the folder
# that holds Game:
#   Game/TorvanielLauncher/Release/TorvanielLauncher.exe
#   share/applications/TorvanielLauncher.desktop   (starts it in Release)
#   share/icons/hicolor/<size>/apps/torvaniel-launcher.png and .svg
# The entry and the icons lie beside Game, never in it: the launcher deletes
# what its list does not name below the folders the list names.
# The entry's name is the one the task-bar progress names
# (application://TorvanielLauncher.desktop).

if(WIN32)
    # Windows has no desktop entry: the program alone, where the install
    # keeps it (a native build adds Qt's DLLs with windeployqt).
    install(TARGETS launcher RUNTIME DESTINATION "Game/TorvanielLauncher/Release")
    return()
endif()

set(TORVANIEL_DESKTOP_ENTRY_DIR "share/applications" CACHE STRING
    "Where the desktop entry goes, relative to the prefix or absolute \
(~/.local/share/applications puts it in a player's menu)")

set(launcher_destination "Game/TorvanielLauncher/Release")

# The entry names absolute paths, known only when installing (--prefix);
# refuse a prefix it cannot name before anything is copied.
install(CODE "
    set(launcher_folder \"\${CMAKE_INSTALL_PREFIX}/${launcher_destination}\")
    if(launcher_folder MATCHES \"[\\\"\\\\\\\\\$`%\\n]\")
        message(FATAL_ERROR \"A desktop entry cannot name this folder: \${launcher_folder}\")
    endif()
")
install(TARGETS launcher RUNTIME DESTINATION ${launcher_destination})

foreach(size 16 32 48 64 128 256)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/launcher-${size}.png
            DESTINATION share/icons/hicolor/${size}x${size}/apps
            RENAME torvaniel-launcher.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/launcher.svg
        DESTINATION share/icons/hicolor/scalable/apps RENAME torvaniel-launcher.svg)

install(CODE "
    set(icon \"\${CMAKE_INSTALL_PREFIX}/share/icons/hicolor/scalable/apps/torvaniel-launcher.svg\")
    set(entry_dir \"${TORVANIEL_DESKTOP_ENTRY_DIR}\")
    if(NOT IS_ABSOLUTE \"\${entry_dir}\")
        set(entry_dir \"\${CMAKE_INSTALL_PREFIX}/\${entry_dir}\")
    endif()
    configure_file(\"${PROJECT_SOURCE_DIR}/resources/TorvanielLauncher.desktop.in\"
                   \"\$ENV{DESTDIR}\${entry_dir}/TorvanielLauncher.desktop\" @ONLY)
    message(STATUS \"Installing: \$ENV{DESTDIR}\${entry_dir}/TorvanielLauncher.desktop\")
")
