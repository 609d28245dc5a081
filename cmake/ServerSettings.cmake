# Where the launcher gets its updates from. The values are compiled in: the
# program reads no command line, environment or configuration file.
#
#   TORVANIEL_SERVER            host or host:port of the update server
#   TORVANIEL_UPDATE_BASE_URL   https://<server>/LatestVersion/ unless given
#   TORVANIEL_MIRROR_URLS       more base URLs, each ending with "/", that
#                               serve the same release (a CMake list: "a;b");
#                               files are spread over every one that answers
#   TORVANIEL_PATCH_NOTES_URL   https://<server>/launcher.php unless given
#   TORVANIEL_ALLOW_PLAIN_HTTP  allow http:// to a host that is not loopback
#   TORVANIEL_TRUSTED_CA        a PEM file: when set, its certificates are the
#                               only trust anchors for the update server
#   TORVANIEL_RELEASE_PUBLIC_KEYS  a file of "ed25519 <base64>" lines: when
#                               set, the launcher applies only lists that one
#                               of these keys signed
#   TORVANIEL_RETRY_UNIT_MS     the unit of the back-off between attempts of a
#                               transfer: the n-th retry waits up to 2^n units,
#                               60 s at most (100; tests of the built program
#                               shorten it)
#   TORVANIEL_DIGEST_IN_URLS    ask for each game file (and its chunk index
#                               and ranges) with the start of its listed
#                               digest in the query, "?sha256=<16 hex>", so
#                               that a cache in front of the server never
#                               answers a new release with an old copy (ON;
#                               OFF for a server that refuses queries)
#   TORVANIEL_MOST_OUTAGE_MS    how long the server may fail without a break
#                               before the run ends at Play Offline (60000;
#                               tests of the built program shorten it)
#
# The default server lies under .invalid, a name that never resolves, so an
# unconfigured build fails visibly instead of talking to a stranger.

set(TORVANIEL_SERVER "updates.torvaniel.invalid" CACHE STRING
    "Update server, host or host:port")
set(TORVANIEL_UPDATE_BASE_URL "" CACHE STRING
    "Base URL of the published files (default https://<server>/LatestVersion/)")
set(TORVANIEL_MIRROR_URLS "" CACHE STRING
    "More base URLs of the same release, each ending with '/' (a list: a;b)")
set(TORVANIEL_PATCH_NOTES_URL "" CACHE STRING
    "Patch-notes page (default https://<server>/launcher.php)")
option(TORVANIEL_ALLOW_PLAIN_HTTP
       "Allow unencrypted http:// to a server that is not on loopback" OFF)
set(TORVANIEL_TRUSTED_CA "" CACHE FILEPATH
    "PEM file whose certificates are the only trust anchors for the update server (empty: the system's store)")

set(TORVANIEL_RELEASE_PUBLIC_KEYS "" CACHE FILEPATH
    "File of the publisher's public keys, one 'ed25519 <base64>' line each (empty: lists are not signed)")

set(TORVANIEL_RETRY_UNIT_MS "100" CACHE STRING
    "Unit of the back-off between attempts of a transfer, in milliseconds")
if(NOT TORVANIEL_RETRY_UNIT_MS MATCHES "^[0-9]+$")
    message(FATAL_ERROR "TORVANIEL_RETRY_UNIT_MS must be a number of milliseconds: ${TORVANIEL_RETRY_UNIT_MS}")
endif()

set(TORVANIEL_MOST_OUTAGE_MS "60000" CACHE STRING
    "How long the update server may fail without a break before the run ends, in milliseconds")
if(NOT TORVANIEL_MOST_OUTAGE_MS MATCHES "^[0-9]+$")
    message(FATAL_ERROR "TORVANIEL_MOST_OUTAGE_MS must be a number of milliseconds: ${TORVANIEL_MOST_OUTAGE_MS}")
endif()

option(TORVANIEL_DIGEST_IN_URLS
       "Ask for each game file with its listed digest in the query (?sha256=...)" ON)
if(TORVANIEL_DIGEST_IN_URLS)
    set(torvaniel_digest_in_urls true)
else()
    set(torvaniel_digest_in_urls false)
endif()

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
set(torvaniel_mirror_urls "")
foreach(mirror IN LISTS TORVANIEL_MIRROR_URLS)
    if(NOT mirror MATCHES "/$")
        message(FATAL_ERROR "A mirror's base URL must end with '/': ${mirror}")
    endif()
    torvaniel_check_url("mirror" "${mirror}")
    string(APPEND torvaniel_mirror_urls "${mirror}\\n")
    message(STATUS "Mirror: ${mirror}")
endforeach()

# A setting that names a file whose text is compiled in: the file must be
# there, and the build is configured again when it changes.
function(torvaniel_setting_file name)
    if(NOT EXISTS "${${name}}")
        message(FATAL_ERROR "${name} names no file: ${${name}}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${${name}}")
endfunction()

# The anchors are compiled in, text and all: the program reads no file for
# them. A file that holds no certificate is refused here rather than giving
# a launcher that trusts nothing.
set(torvaniel_trusted_ca_pem "")
if(NOT TORVANIEL_TRUSTED_CA STREQUAL "")
    torvaniel_setting_file(TORVANIEL_TRUSTED_CA)
    file(READ "${TORVANIEL_TRUSTED_CA}" torvaniel_trusted_ca_pem)
    if(NOT torvaniel_trusted_ca_pem MATCHES "-----BEGIN CERTIFICATE-----")
        message(FATAL_ERROR "TORVANIEL_TRUSTED_CA holds no PEM certificate: ${TORVANIEL_TRUSTED_CA}")
    endif()
    if(torvaniel_trusted_ca_pem MATCHES "[\"\\\\]")
        message(FATAL_ERROR "TORVANIEL_TRUSTED_CA holds text a PEM file cannot hold")
    endif()
    # One line of C string, for the header's define.
    string(REPLACE "\r" "" torvaniel_trusted_ca_pem "${torvaniel_trusted_ca_pem}")
    string(REPLACE "\n" "\\n" torvaniel_trusted_ca_pem "${torvaniel_trusted_ca_pem}")
    message(STATUS "Trust anchors: ${TORVANIEL_TRUSTED_CA}")
endif()

# The release keys, compiled in as well. Each line that is not empty and not
# a "#" comment must be one key; a file without a key would make a launcher
# that refuses every release, and is refused here instead.
set(torvaniel_release_public_keys "")
if(NOT TORVANIEL_RELEASE_PUBLIC_KEYS STREQUAL "")
    torvaniel_setting_file(TORVANIEL_RELEASE_PUBLIC_KEYS)
    file(STRINGS "${TORVANIEL_RELEASE_PUBLIC_KEYS}" key_lines)
    foreach(line IN LISTS key_lines)
        string(REGEX REPLACE "\r$" "" line "${line}")
        if(line STREQUAL "" OR line MATCHES "^#")
            continue()
        endif()
        if(NOT line MATCHES "^ed25519 [A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/]+=$")
            message(FATAL_ERROR "TORVANIEL_RELEASE_PUBLIC_KEYS holds a line that is no public key: ${line}")
        endif()
        string(LENGTH "${line}" line_length)
        if(NOT line_length EQUAL 52)
            message(FATAL_ERROR "TORVANIEL_RELEASE_PUBLIC_KEYS holds a key of the wrong length: ${line}")
        endif()
        string(APPEND torvaniel_release_public_keys "${line}\\n")
    endforeach()
    if(torvaniel_release_public_keys STREQUAL "")
        message(FATAL_ERROR "TORVANIEL_RELEASE_PUBLIC_KEYS holds no public key: ${TORVANIEL_RELEASE_PUBLIC_KEYS}")
    endif()
    message(STATUS "Release keys: ${TORVANIEL_RELEASE_PUBLIC_KEYS}")
endif()

message(STATUS "Update base URL: ${torvaniel_base_url}")
message(STATUS "Patch notes URL: ${torvaniel_patch_notes_url}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/server_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/server_settings.h @ONLY)
