#!/bin/sh
# Makes a build's Wine prefix fit for the Windows tests and demo, once:
#   make_wine_prefix.sh WINE_RUN PREFIX
# where WINE_RUN is the build's wine-run, which uses PREFIX. Debian's Wine
# does not load the fonts of fonts-wine (without them a math font with 46 px
# lines stands in for the UI font), and with no window manager Wine waits
# 2 s on every window that closes unless its windows are unmanaged.
set -eu
wine_run=$1
prefix=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
[ -f "$prefix/.torvaniel-ready" ] && exit 0
"$wine_run" wineboot --init >/dev/null 2>&1
mkdir -p "$prefix/drive_c/windows/Fonts"
cp /usr/share/wine/fonts/*.ttf "$prefix/drive_c/windows/Fonts/"
"$wine_run" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
# The registry is written once the prefix's server ends.
WINEPREFIX="$prefix" "$(command -v wineserver || echo /usr/lib/wine/wineserver)" -w
touch "$prefix/.torvaniel-ready"
