# Windows builds: the wide (UTF-16) Win32 calls throughout, Windows 10 as the
# oldest system, and programs that need no DLL beside them.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
if(MINGW)
    # The C++ runtime and winpthreads linked in, as the static Qt is: one
    # program that needs no DLL but the system's. (A native build with a
    # shared Qt ships the runtime's DLLs beside Qt's, as windeployqt lays
    # them out.)
    add_link_options(-static -static-libgcc -static-libstdc++)
endif()

# Under a cross build the tests run in Wine, with a prefix of the build
# folder's own so that nothing of the user's Wine is touched.
if(CMAKE_CROSSCOMPILING)
    find_program(TORVANIEL_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
    find_program(TORVANIEL_WINE64 NAMES wine64)
    if(TORVANIEL_WINE64)
        set(wine_prefix ${CMAKE_BINARY_DIR}/wineprefix)
        configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
                       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                        GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
    else()
        message(WARNING "No wine64: the Windows tests can be built but not run here")
    endif()
endif()
