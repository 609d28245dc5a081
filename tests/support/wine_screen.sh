# Reading a Windows program's windows under Wine as a player reads them
# (sourced by the Windows end-to-end test and the Windows demo, not run).
# The caller sets wine_run (the build's wine-run), reader (window_reader.exe)
# and drive_c (the prefix's drive C: on this machine), and defines fail.
# window_reader.exe names the windows and their places through the system's
# window list; the texts inside the launcher's window are read by OCR
# (tesseract) from a screenshot of the X display; buttons are clicked with
# xdotool.

# The Windows form of a path in drive C:, and of one on the build machine.
windows_path() {
    case "$1" in
    "$drive_c"/*) local rest=${1#"$drive_c"/}; echo "C:\\${rest//\//\\}" ;;
    *) echo "Z:${1//\//\\}" ;;
    esac
}

# Windows of EXE as "pid<TAB>title<TAB>left<TAB>top<TAB>right<TAB>bottom<TAB>
# program<TAB>frame left<TAB>frame top<TAB>frame right<TAB>frame bottom".
windows_of() {
    "$wine_run" "$reader" list "$1" 2>/dev/null | sed -n 's/^window\t//p'
}
# The main window's client area: sets left and top, or fails.
find_main_window() {
    local line
    line=$(windows_of TorvanielLauncher.exe | awk -F'\t' '$2 == "Torvaniel Launcher"' | head -n 1)
    [ -n "$line" ] || return 1
    IFS=$'\t' read -r main_pid _ left top _ _ _ frame_left frame_top frame_right frame_bottom <<<"$line"
}
# The main window as the screen shows it, frame included, to a PNG file.
shoot_main_window() { # FILE
    find_main_window &&
        import -window root \
            -crop "$((frame_right - frame_left))x$((frame_bottom - frame_top))+$frame_left+$frame_top" \
            +repage "$1"
}
# The text in a rectangle of the main window's client area (x y width
# height), read from the screen.
read_text() {
    import -window root -crop "$3x$4+$((left + $1))+$((top + $2))" +repage \
        -resize 400% -colorspace Gray png:- 2>/dev/null |
        tesseract stdin stdout --psm 7 2>/dev/null | tr -d '\f' | head -n 1
}
# OCR mistakes the same few letters and drops one of two: compare texts
# without case, spaces, the letters that look alike and doubled letters.
same_text() {
    [ "$(ocr_key "$1")" = "$(ocr_key "$2")" ]
}
ocr_key() { # lower case, letters and digits, look-alikes as one, no doubled letter
    printf %s "$1" | tr 'A-Z' 'a-z' | tr 'l1|!' 'iiii' | tr '0' 'o' | tr -cd 'a-z0-9' | tr -s 'a-z0-9'
}
status_text() { read_text 11 425 221 16; }
play_text() { read_text 655 414 63 23; }
# Waits until the main window shows STATUS and its button BUTTON (two
# minutes at most).
await_window() { # STATUS BUTTON
    local deadline=$((SECONDS + 120)) status= button=
    while [ $SECONDS -lt $deadline ]; do
        if find_main_window; then
            status=$(status_text)
            button=$(play_text)
            if same_text "$status" "$1" && same_text "$button" "$2"; then
                return 0
            fi
        fi
        sleep 0.5
    done
    fail "the window never showed \"$1\" / \"$2\" (last read: \"$status\" / \"$button\")"
    return 1
}
click_play() {
    xdotool mousemove --sync $((left + 686)) $((top + 425)) click 1
}
# Waits (a minute at most) until EXE shows a window, or none.
await_window_of() { # EXE
    await_windows_of "$1" -n
}
await_no_window() { # EXE
    await_windows_of "$1" -z
}
await_windows_of() { # EXE -n|-z
    local deadline=$((SECONDS + 60))
    while [ $SECONDS -lt $deadline ]; do
        [ "$2" "$(windows_of "$1")" ] && return 0
        sleep 0.3
    done
    return 1
}
# The programs whose windows are named EXE, one Windows path a line.
programs_of() { # EXE
    windows_of "$1" | cut -f7 | sed 's/\\\\/\\/g' | sort -u
}

