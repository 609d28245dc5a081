#!/usr/bin/env bash
# The Windows launcher end to end under Wine: built for a server on
# loopback, started from a player's install in the Wine prefix's drive C:,
# against nginx over TLS serving a signed release; then the installer and
# its uninstaller. What the windows show is read from the screen, as a
# player reads it: window_reader.exe names the windows and their places
# through the system's window list (a message box's caption is its text),
# and the texts inside the launcher's window are read by OCR (tesseract)
# from a screenshot of its own X display. Buttons are clicked with xdotool.
#   windows_e2e.sh WINE_RUN PREFIX LAUNCHER SAMPLE_GAME RELEASE_PUBLISH
#                  WINDOW_READER KEYS PKI ADDRESS PORT NGINX_HELPER NSI ICON VERSION
#                  UNINSTALL_FILES CODE_PAGE_LIST
set -euo pipefail

if [ -z "${WINDOWS_E2E_DISPLAY:-}" ]; then
    # A display of its own: no other test's window covers the launcher's.
    export WINDOWS_E2E_DISPLAY=1
    exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi

wine_run=$1 prefix=$2 launcher=$3 sample_game=$4 publish=$5 reader=$6 keys=$7 pki=$8
address=$9 port=${10} nginx_helper=${11} nsi=${12} icon=${13} version=${14}
uninstall_files=${15} code_page_list=${16}

# shellcheck source=../scripts/nginx.sh
source "$nginx_helper"
# shellcheck source=support/wine_screen.sh
source "$(dirname "${BASH_SOURCE[0]}")/support/wine_screen.sh"

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}
say() { echo "--- $*"; }

# Everything of this run lies in one folder of drive C: (and one on the
# build machine for the server); the processes it started are found by it.
run_id=e2e-$$-$RANDOM
drive_c=$prefix/drive_c
players=$drive_c/Games/$run_id
work=$(mktemp -d "/tmp/windows-$run_id-XXXXXX")
mkdir -p "$players"
# Wine shows a Windows program's path as its command line.
end_programs() {
    pkill -KILL -f "^[A-Za-z]:.*$run_id" 2>/dev/null || true
    sleep 0.5
}
cleanup() {
    stop_nginx
    end_programs
    rm -rf "$players" "$work"
}
trap cleanup EXIT

# --- the release --------------------------------------------------------------
release=$work/release
make_release() { # LAUNCHER_FILE
    rm -rf "$release"
    mkdir -p "$release/Game/TorvanielLauncher/Release" "$release/Game/Torvaniel/Code/Current/Release"
    cp "$1" "$release/Game/TorvanielLauncher/Release/TorvanielLauncher.exe"
    cp "$sample_game" "$release/Game/Torvaniel/Code/Current/Release/Torvaniel.exe"
    for i in $(seq 0 23); do
        mkdir -p "$release/Game/Torvaniel/Data/Set$((i % 3))"
        head -c $((i * 5003)) /dev/urandom >"$release/Game/Torvaniel/Data/Set$((i % 3))/Part$i.dat"
    done
    : >"$release/Game/Torvaniel/Data/Empty.dat"
    echo "a name a URL must encode" >"$release/Game/Torvaniel/Data/q%3Fx %41 & more.dat"
    "$wine_run" "$publish" --sign "$(windows_path "$keys/release.key")" \
        "$(windows_path "$release")" >"$work/publish.out" 2>&1 ||
        { cat "$work/publish.out"; fail "release-publish"; exit 1; }
}
serve() {
    mkdir -p "$work/www"
    ln -sfn "$release" "$work/www/LatestVersion"
    echo "<html><body><h1>Patch notes</h1><p>The sample release.</p></body></html>" \
        >"$work/www/launcher.php"
    NGINX_ADDRESS=$address start_nginx "$work/www" "$work/nginx" "$port" "$work/access.log" \
        "$pki/server.pem" "$pki/server.key" </dev/null >"$work/nginx.out" 2>&1 ||
        { cat "$work/nginx.out" "$work/nginx/error.log"; fail "nginx did not start"; exit 1; }
}
verify() { # INSTALL
    "$wine_run" "$publish" --verify "$(windows_path "$release")" "$(windows_path "$1")" \
        --public "$(windows_path "$keys/release.pub")" >"$work/verify.out" 2>&1
}

# A player's install NAME that holds the launcher LAUNCHER_FILE alone: sets
# install and installed_release.
lay_out_install() { # NAME LAUNCHER_FILE
    install=$players/$1
    installed_release=$install/Game/TorvanielLauncher/Release
    mkdir -p "$installed_release"
    cp "$2" "$installed_release/TorvanielLauncher.exe"
}
# Starts the launcher of a Release folder as a player does: in that folder.
start_launcher() { # RELEASE_FOLDER
    (cd "$1" && exec "$wine_run" TorvanielLauncher.exe) >"$work/launcher.out" 2>&1 &
    launcher_start=$!
}
# The first start of installed_release, which only makes the copy, starts
# it and ends.
first_start() {
    start_launcher "$installed_release"
    wait "$launcher_start" || fail "the first start ended with $?"
}
# --- 1. the first start, Play ----------------------------------------------------
say "first start of an older install"
make_release "$launcher"
serve
lay_out_install Player1 "$launcher"
mkdir -p "$install/Game/Torvaniel/Data/Set1" "$install/Screenshots"
echo "last week's bytes" >"$install/Game/Torvaniel/Data/Set1/Part1.dat"
echo "no longer published" >"$install/Game/Torvaniel/Data/Retired.dat"
echo "the player's own" >"$install/Screenshots/first-win.png"
first_start
if await_window "Game is up to date" "Play"; then
    [ "$(programs_of TorvanielLauncher.exe)" = \
        "$(windows_path "$installed_release")\LAUNCHER_TEMP_EXE_FOLDER1\TorvanielLauncher.exe" ] ||
        fail "the window is not the copy's: $(programs_of TorvanielLauncher.exe)"
    verify "$install" || { cat "$work/verify.out"; fail "the install is not the release"; }
    [ ! -e "$install/Game/Torvaniel/Data/Retired.dat" ] || fail "an unlisted file stayed"
    [ "$(cat "$install/Screenshots/first-win.png")" = "the player's own" ] ||
        fail "the player's own file changed"
    grep -q "^release 1$" "$install/Game/TorvanielLauncher/installedRelease.txt" ||
        fail "the installed release is not recorded"
    # (The query after the name says which version of the file is asked for.)
    grep -Eq '"GET /LatestVersion/Game/Torvaniel/Data/q%253Fx%20%2541%20%26%20more\.dat\?sha256=[0-9a-f]{16} ' \
        "$work/access.log" || fail "the encoded name was not asked for as it is"
    grep -q '"GET /launcher.php ' "$work/access.log" || fail "the patch notes were not fetched"

    say "Play"
    click_play
    await_window_of Torvaniel.exe || fail "Play started no game window"
    [ "$(programs_of Torvaniel.exe)" = \
        "$(windows_path "$install")\Game\Torvaniel\Code\Current\Release\Torvaniel.exe" ] ||
        fail "the game is not the install's: $(programs_of Torvaniel.exe)"
    await_no_window TorvanielLauncher.exe || fail "Play did not close the launcher"
    "$wine_run" "$reader" close Torvaniel.exe
    await_no_window Torvaniel.exe || fail "the game did not close"
fi
end_programs

# --- 2. a new launcher on the server ------------------------------------------------
say "a new launcher on the server"
new_launcher=$work/launcher-2.exe
{ cat "$launcher"; printf '\npublished build 2\n'; } >"$new_launcher" # other bytes, the same program
make_release "$new_launcher"
lay_out_install Player2 "$launcher"
first_start
if await_window "Game is up to date" "Play"; then
    cmp -s "$new_launcher" "$installed_release/TorvanielLauncher.exe" ||
        fail "the installed launcher is not the new one"
    verify "$install" || { cat "$work/verify.out"; fail "the install is not the release"; }
    running=$(programs_of TorvanielLauncher.exe)
    [ "$(wc -l <<<"$running")" -eq 1 ] || fail "not one launcher left: $running"
    copy=${running#C:\\}
    cmp -s "$new_launcher" "$drive_c/${copy//\\//}" || fail "the window is not the new launcher's: $running"
fi
end_programs

# --- 2b. a list in the Windows code page ------------------------------------------
say "a list in the Windows code page"
make_release "$launcher"
mkdir -p "$release/Game/Data"
echo "the bytes of Åsa" >"$release/Game/Data/Åsa.txt" # kept under its UTF-8 name
"$wine_run" "$publish" --sign "$(windows_path "$keys/release.key")" \
    "$(windows_path "$release")" >"$work/publish.out" 2>&1 &&
    "$wine_run" "$code_page_list" "$(windows_path "$keys/release.key")" \
        "$(windows_path "$release")" >>"$work/publish.out" 2>&1 ||
    { cat "$work/publish.out"; fail "the list in the code page"; }
LC_ALL=C grep -aq "$(printf 'F#Game\\\\Data\\\\\305sa.txt#')" "$release/List.txt" ||
    fail "the list does not name Åsa.txt in the code page"
lay_out_install Player2b "$launcher"
first_start
if await_window "Game is up to date" "Play"; then
    verify "$install" || { cat "$work/verify.out"; fail "the install is not the release"; }
    [ "$(cat "$install/Game/Data/Åsa.txt" 2>/dev/null)" = "the bytes of Åsa" ] ||
        fail "Åsa.txt was not saved under its name"
    grep -Eq '"GET /LatestVersion/Game/Data/%C3%85sa\.txt\?sha256=[0-9a-f]{16} HTTP/1\.1" 200' "$work/access.log" ||
        fail "Åsa.txt was not asked for by its UTF-8 name"
fi
end_programs

# --- 3. the server down --------------------------------------------------------------
say "the server down"
stop_nginx
lay_out_install Player3 "$launcher"
first_start
await_window "Failed to connect to server" "Play Offline" || true
[ ! -e "$install/Game/Torvaniel" ] || fail "a failed run wrote the game's folder"
end_programs

# --- 4. started in the wrong folder ---------------------------------------------------
say "started in another folder"
elsewhere=$players/Downloads/LAUNCHER_TEMP_EXE_FOLDER1
mkdir -p "$elsewhere"
cp "$launcher" "$elsewhere/TorvanielLauncher.exe"
start_launcher "$elsewhere"
expected="TorvanielLauncher was not started in a correct directory, it should be started in: Game\\\\TorvanielLauncher\\\\Release. It was started in:\\n$(windows_path "$elsewhere" | sed 's/\\/\\\\/g')"
await_window_of TorvanielLauncher.exe || true
box=$(windows_of TorvanielLauncher.exe | cut -f2)
[ "$box" = "$expected" ] || fail "the box says \"$box\", not \"$expected\""
"$wine_run" "$reader" close TorvanielLauncher.exe
wait "$launcher_start" || fail "closing the box ended the launcher with $?"
[ ! -e "$players/Game" ] || fail "the wrong folder made an install"

# --- 5. the installer and the uninstaller ------------------------------------------------
say "the installer, silent"
make_release "$launcher"
serve
# As the README has it: from the repository's root, with paths relative to it.
root=$(cd "$(dirname "$nsi")/.." && pwd)
relative() { realpath --relative-to="$root" "$1"; }
(cd "$root" && makensis -V2 -NOCD -DLAUNCHER="$(relative "$launcher")" \
    -DUNINSTALL_FILES="$(relative "$uninstall_files")" -DVERSION="$version" \
    -DOUTFILE="$(relative "$work")/TorvanielSetup.exe" -DICON="$(relative "$icon")" \
    "$(relative "$nsi")") >"$work/makensis.out" 2>&1 ||
    { cat "$work/makensis.out"; fail "makensis"; exit 1; }
install=$players/Installed
"$wine_run" "$work/TorvanielSetup.exe" /S "/D=$(windows_path "$install")" ||
    fail "the installer ended with $?"
installed_release=$install/Game/TorvanielLauncher/Release
cmp -s "$launcher" "$installed_release/TorvanielLauncher.exe" || fail "the launcher was not installed"
[ -f "$install/unins000.exe" ] || fail "no uninstaller"
shortcut=$(find "$drive_c/users" -path "*Start Menu/Programs/Torvaniel.lnk" | head -n 1)
[ -n "$shortcut" ] || fail "no Start-menu shortcut"
first_start
if await_window "Game is up to date" "Play"; then
    verify "$install" || { cat "$work/verify.out"; fail "the installed launcher did not update"; }
fi
"$wine_run" "$reader" close TorvanielLauncher.exe
await_no_window TorvanielLauncher.exe || fail "the launcher did not close"
# Its process goes a moment after its window: it settles its record first
# (at most the 2 s racy margin), and holds its folder until it ends.
deadline=$((SECONDS + 20))
while pgrep -f "^[A-Za-z]:.*$run_id.*TorvanielLauncher" >/dev/null && [ $SECONDS -lt $deadline ]; do
    sleep 0.3
done
mkdir -p "$install/Screenshots"
echo "the player's own" >"$install/Screenshots/mine.png"
echo "the player's own" >"$install/Game/Torvaniel/Data/notes-of-mine.txt"
# A link in the launcher's folder to a folder outside the install, and a
# kept part of a cut download.
mkdir -p "$players/Outside"
echo "outside the install" >"$players/Outside/keep.txt"
ln -s "$players/Outside" "$install/Game/TorvanielLauncher/elsewhere"
echo "part" >"$install/Game/Torvaniel/Code/Current/Release/Torvaniel.exe.part"
echo "note" >"$install/Game/Torvaniel/Code/Current/Release/Torvaniel.exe.resume"

say "the uninstaller, silent"
"$wine_run" "$install/unins000.exe" /S || fail "the uninstaller ended with $?"
# It runs on from a copy of itself, which deletes the original at its end.
deadline=$((SECONDS + 60))
until [ ! -e "$install/unins000.exe" ] || [ $SECONDS -ge $deadline ]; do sleep 0.3; done
[ ! -e "$install/unins000.exe" ] || fail "the uninstaller did not finish"
[ "$(cat "$install/Screenshots/mine.png" 2>/dev/null)" = "the player's own" ] ||
    fail "the uninstaller removed the player's file"
[ -f "$install/Game/Torvaniel/Data/notes-of-mine.txt" ] ||
    fail "the uninstaller removed an unlisted file of the player's"
[ -f "$players/Outside/keep.txt" ] || fail "the uninstaller removed a file outside the install"
[ ! -e "$install/Game/Torvaniel/Code/Current/Release/Torvaniel.exe.part" ] ||
    fail "a kept part stayed"
[ ! -e "$install/Game/Torvaniel/Code/Current/Release/Torvaniel.exe.resume" ] ||
    fail "a kept part's note stayed"
[ ! -e "$installed_release" ] ||
    { find "$install/Game/TorvanielLauncher" >&2; fail "the launcher's folder stayed"; }
[ ! -e "$install/Game/Torvaniel/Code/Current/Release/Torvaniel.exe" ] || fail "a listed file stayed"
[ -z "$(find "$drive_c/users" -path "*Start Menu/Programs/Torvaniel.lnk")" ] ||
    fail "the shortcut stayed"

if [ "$failures" -ne 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "all passed"
