# Where the launcher gets its updates from. The values are compiled in: the
# program reads no command line, environment or configuration file.
#
#   TORVANIEL_SERVER            host or host:port of the update server
#   TORVANIEL_UPDATE_BASE_URL   https://<server>/LatestVersion/ unless given
#   TORVANIEL_PATCH_NOTES_URL   https://<server>/launcher.php unless given
#   TORVANIEL_ALLOW_PLAIN_HTTP  allow http:// to a host that is not loopback
#
# The default server lies under .invalid, a name that never resolves, so an
# unconfigured build fails visibly instead of talking to a stranger.

set(TORVANIEL_SERVER "updates.torvaniel.invalid" CACHE STRING
    "Update server, host or host:port")
set(TORVANIEL_UPDATE_BASE_URL "" CACHE STRING
    "Base URL of the published files (default https://<server>/LatestVersion/)")
set(TORVANIEL_PATCH_NOTES_URL "" CACHE STRING
    "Patch-notes page (default https://<server>/launcher.php)")
option(TORVANIEL_ALLOW_PLAIN_HTTP
       "Allow unencrypted http:// to a server that is not on loopback" OFF)

set(torvaniel_base_url "${TORVANIEL_UPDATE_BASE_URL}")
if(torvaniel_base_url STREQUAL "")
    set(torvaniel_base_url "https://${TORVANIEL_SERVER}/LatestVersion/")
endif()
set(torvaniel_patch_notes_url "${TORVANIEL_PATCH_NOTES_URL}")
if(torvaniel_patch_notes_url STREQUAL "")
    set(torvaniel_patch_notes_url "https://${TORVANIEL_SERVER}/launcher.php")
endif()

if(NOT torvaniel_base_url MATCHES "/$")
    message(FATAL_ERROR "The update base URL must end with '/': ${torvaniel_base_url}")
endif()

# The launcher starts programs that it downloads: an unauthenticated channel
# is never the silent default.
function(torvaniel_check_url what url)
    if(url MATCHES "[\"\\\\]" OR url MATCHES "[\r\n\t ]")
        message(FATAL_ERROR "The ${what} URL holds a character it cannot hold: ${url}")
    endif()
    if(url MATCHES "^https://[^/]+")
        return()
    endif()
    if(NOT url MATCHES "^http://([^/]+)")
        message(FATAL_ERROR "The ${what} URL must start with https:// or http://: ${url}")
    endif()
    set(authority "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "^.*@" "" authority "${authority}")
    if(authority MATCHES "^\\[([^]]*)\\]")
        set(host "[${CMAKE_MATCH_1}]")
    else()
        string(REGEX REPLACE ":[0-9]*$" "" host "${authority}")
    endif()
    string(TOLOWER "${host}" host)
    if(host MATCHES "^127\\.[0-9]+\\.[0-9]+\\.[0-9]+$" OR host STREQUAL "localhost"
       OR host STREQUAL "[::1]")
        return()
    endif()
    if(NOT TORVANIEL_ALLOW_PLAIN_HTTP)
        message(FATAL_ERROR
            "The ${what} URL ${url} is plain http to ${host}, which is not loopback. "
            "Use https, or configure with -DTORVANIEL_ALLOW_PLAIN_HTTP=ON if you mean it.")
    endif()
endfunction()

torvaniel_check_url("update base" "${torvaniel_base_url}")
torvaniel_check_url("patch notes" "${torvaniel_patch_notes_url}")

message(STATUS "Update base URL: ${torvaniel_base_url}")
message(STATUS "Patch notes URL: ${torvaniel_patch_notes_url}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/server_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/server_settings.h @ONLY)
