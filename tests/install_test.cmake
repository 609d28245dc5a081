# Installs the build below a prefix with a space in it, as a player would
# into a games folder, and checks what lands where: the launcher in the
# install layout, the icons, and a valid desktop entry that starts the
# launcher in its Release folder. A prefix the entry cannot name is refused
# before anything is copied.
#   cmake -DBUILD=... -DLAUNCHER=... -DWORK=... -DVALIDATE=desktop-file-validate -P this
file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/My Games/Torvaniel")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${prefix}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()

set(release "${prefix}/Game/TorvanielLauncher/Release")
file(SHA256 "${LAUNCHER}" built)
file(SHA256 "${release}/TorvanielLauncher.exe" installed)
if(NOT built STREQUAL installed)
    message(FATAL_ERROR "The installed launcher is not the built one")
endif()
execute_process(COMMAND test -x "${release}/TorvanielLauncher.exe" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "The installed launcher cannot be started")
endif()
foreach(icon 16x16/apps/torvaniel-launcher.png 256x256/apps/torvaniel-launcher.png
             scalable/apps/torvaniel-launcher.svg)
    if(NOT EXISTS "${prefix}/share/icons/hicolor/${icon}")
        message(FATAL_ERROR "Missing icon ${icon}")
    endif()
endforeach()

set(entry "${prefix}/share/applications/TorvanielLauncher.desktop")
execute_process(COMMAND ${VALIDATE} "${entry}" RESULT_VARIABLE result
                OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output STREQUAL "")
    message(FATAL_ERROR "The desktop entry is not valid:\n${output}")
endif()
file(STRINGS "${entry}" lines)
foreach(expected
        "Exec=\"${release}/TorvanielLauncher.exe\""
        "Path=${release}"
        "Icon=${prefix}/share/icons/hicolor/scalable/apps/torvaniel-launcher.svg")
    list(FIND lines "${expected}" found)
    if(found EQUAL -1)
        message(FATAL_ERROR "The desktop entry lacks the line ${expected}:\n${lines}")
    endif()
endforeach()

foreach(bad "${WORK}/cost$5" "${WORK}/100%" "${WORK}/say \"hi\"")
    execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${bad}"
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(result EQUAL 0 OR EXISTS "${bad}")
        message(FATAL_ERROR "The prefix ${bad} was not refused before copying:\n${output}")
    endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
