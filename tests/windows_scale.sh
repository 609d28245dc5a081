#!/usr/bin/env bash
# The window at each display scale a player may set on Windows (100, 125,
# 150 and 200 %), under Wine, in a prefix of its own whose scale is set as
# the system's display settings set it (LogPixels), one scale after another.
#   windows_scale.sh PREFIX RUN_TESTS
set -euo pipefail
prefix=$1 run_tests=$2
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver
"$(dirname "${BASH_SOURCE[0]}")/support/make_wine_prefix.sh" "$wine" "$prefix"
# One server for the prefix while it runs, ended with it.
"$server" -p
trap '"$server" -k 2>/dev/null || true' EXIT
failures=0
for dpi in 96 120 144 192; do
    echo "--- $((dpi * 100 / 96)) %"
    "$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f \
        >/dev/null 2>&1
    TORVANIEL_TEST_DPI=$dpi "$wine" "$run_tests" \
        --gtest_filter='RunTest.TheShownWindowIsItsDesignTimesTheScaleAndEveryTextFits:RunTest.EveryTextFitsItsWidget' ||
        failures=$((failures + 1))
done
[ "$failures" -eq 0 ]
