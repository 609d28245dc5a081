# Configures the server settings with each case below and checks what the
# build would compile in, or that it refuses. Run as: cmake -DMODULE=... -DWORK=... -P this
set(cases
    # arguments (";"-free, "|"-separated)                          expected base URL or REFUSED
    "-DTORVANIEL_SERVER=updates.example.com"                        "https://updates.example.com/LatestVersion/"
    "-DTORVANIEL_SERVER=127.0.0.1:8080"                             "https://127.0.0.1:8080/LatestVersion/"
    "-DTORVANIEL_UPDATE_BASE_URL=http://127.0.0.1:8080/LatestVersion/" "http://127.0.0.1:8080/LatestVersion/"
    "-DTORVANIEL_UPDATE_BASE_URL=http://127.9.8.7/LatestVersion/"    "http://127.9.8.7/LatestVersion/"
    "-DTORVANIEL_UPDATE_BASE_URL=http://LocalHost:81/LatestVersion/" "http://LocalHost:81/LatestVersion/"
    "-DTORVANIEL_UPDATE_BASE_URL=http://[::1]:8080/LatestVersion/"   "http://[::1]:8080/LatestVersion/"
    "-DTORVANIEL_UPDATE_BASE_URL=http://updates.example.com/LatestVersion/|-DTORVANIEL_ALLOW_PLAIN_HTTP=ON" "http://updates.example.com/LatestVersion/"
    "-DTORVANIEL_UPDATE_BASE_URL=http://updates.example.com/LatestVersion/" "REFUSED"
    "-DTORVANIEL_UPDATE_BASE_URL=http://localhost.example.com/LatestVersion/" "REFUSED"
    "-DTORVANIEL_UPDATE_BASE_URL=http://127.0.0.1@example.com/LatestVersion/" "REFUSED"
    "-DTORVANIEL_UPDATE_BASE_URL=http://127.0.0.1.example.com/LatestVersion/" "REFUSED"
    "-DTORVANIEL_UPDATE_BASE_URL=https://updates.example.com/LatestVersion" "REFUSED"
    "-DTORVANIEL_UPDATE_BASE_URL=ftp://updates.example.com/LatestVersion/" "REFUSED"
    "-DTORVANIEL_PATCH_NOTES_URL=http://updates.example.com/launcher.php" "REFUSED"
    # Trust anchors: a file that is not there, one that holds no certificate.
    "-DTORVANIEL_TRUSTED_CA=${WORK}-none.pem"                        "REFUSED"
    "-DTORVANIEL_TRUSTED_CA=${CMAKE_CURRENT_LIST_FILE}"              "REFUSED"
    # Release keys: no file, a file without a key, a line that is no key.
    "-DTORVANIEL_RELEASE_PUBLIC_KEYS=${WORK}-none.pub"               "REFUSED"
    "-DTORVANIEL_RELEASE_PUBLIC_KEYS=${WORK}-keys/empty.pub"         "REFUSED"
    "-DTORVANIEL_RELEASE_PUBLIC_KEYS=${WORK}-keys/rsa.pub"           "REFUSED"
    "-DTORVANIEL_RELEASE_PUBLIC_KEYS=${WORK}-keys/short.pub"         "REFUSED"
    "-DTORVANIEL_RELEASE_PUBLIC_KEYS=${WORK}-keys/two.pub"           "https://updates.torvaniel.invalid/LatestVersion/"
)
set(key_a "ed25519 QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=")
set(key_b "ed25519 QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=")
file(WRITE "${WORK}-keys/empty.pub" "# nothing here yet\n\n")
file(WRITE "${WORK}-keys/rsa.pub" "${key_a}\nssh-rsa AAAAB3NzaC1yc2E=\n")
file(WRITE "${WORK}-keys/short.pub" "ed25519 QUFBQQ==\n")
file(WRITE "${WORK}-keys/two.pub" "# old\n${key_a}\r\n# new\n${key_b}\n")
# The default names nobody's machine.
list(PREPEND cases "-DUNUSED=1" "https://updates.torvaniel.invalid/LatestVersion/")

set(failures 0)
list(LENGTH cases count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET cases ${i} arguments)
    list(GET cases ${j} expected)
    string(REPLACE "|" ";" arguments "${arguments}")
    file(REMOVE_RECURSE "${WORK}")
    file(MAKE_DIRECTORY "${WORK}")
    execute_process(COMMAND ${CMAKE_COMMAND} ${arguments} -P ${MODULE}
                    WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE result
                    OUTPUT_QUIET ERROR_VARIABLE errors)
    if(expected STREQUAL "REFUSED")
        if(result EQUAL 0)
            message(SEND_ERROR "accepted, should refuse: ${arguments}")
            math(EXPR failures "${failures} + 1")
        endif()
        continue()
    endif()
    if(NOT result EQUAL 0)
        message(SEND_ERROR "refused, should accept: ${arguments}\n${errors}")
        math(EXPR failures "${failures} + 1")
        continue()
    endif()
    file(READ "${WORK}/generated/server_settings.h" header)
    if(NOT header MATCHES "TORVANIEL_UPDATE_BASE_URL \"([^\"]*)\"" OR
       NOT CMAKE_MATCH_1 STREQUAL expected)
        message(SEND_ERROR "${arguments}: compiled in '${CMAKE_MATCH_1}', expected '${expected}'")
        math(EXPR failures "${failures} + 1")
    endif()
    # Keys go in as their lines, comments and line ends aside.
    set(keys "")
    if(arguments MATCHES "two.pub")
        set(keys "${key_a}\\n${key_b}\\n")
    endif()
    string(FIND "${header}" "TORVANIEL_RELEASE_PUBLIC_KEYS \"${keys}\"" at)
    if(at EQUAL -1)
        message(SEND_ERROR "${arguments}: release keys not compiled in as expected:\n${header}")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()
file(REMOVE_RECURSE "${WORK}" "${WORK}-keys")
math(EXPR total "${count} / 2")
math(EXPR passed "${total} - ${failures}")
message(STATUS "${passed} passed, ${failures} failed")
