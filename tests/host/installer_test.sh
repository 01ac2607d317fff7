#!/bin/bash
# Builds the release (zip and NSIS installer) from a 64-bit and a 32-bit build
# tree and checks the installer under Wine in a prefix of its own: a silent
# install registers both DLLs (each in its registry view), a silent uninstall
# unregisters them and removes the files.
# Usage: installer_test.sh <x64 build dir> <x86 build dir> <work dir>
# Exit 77 (skipped) when makensis or the 32-bit build is not there.
set -u
# One X server for the whole run: the uninstaller outlives the process that
# Wine starts, so everything must share a display that stays up.
if [ -z "${DISPLAY:-}" ]; then exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$@"; fi
X64=$1 X86=$2 WORK=$3
SRC=$(cd "$(dirname "$0")/../.." && pwd)
command -v makensis >/dev/null || { echo "makensis is not installed: skipped"; exit 77; }
for f in "$X86/bin/velnor.dll" "$X86/bin/velnor-host.exe" "$X86/bin/velnor-meter.exe"; do
    [ -f "$f" ] || { echo "$f is missing (build the 32-bit tree too): skipped"; exit 77; }
done

fail=0
check() {  # check <description> <command...>
    local what=$1; shift
    if "$@"; then echo "ok:   $what"; else echo "FAIL: $what"; fail=1; fi
}

mkdir -p "$WORK"
OUT=$WORK/out
rm -rf "$OUT"
VELNOR_X64_BUILD=$X64 VELNOR_X86_BUILD=$X86 VELNOR_OUT=$OUT "$SRC/tools/release.sh" || { echo "FAIL: release.sh"; exit 1; }
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$X64/CMakeCache.txt")
ZIP=$OUT/velnor-$VERSION-windows.zip
SETUP=$OUT/velnor-$VERSION-setup.exe
listing=$(unzip -Z1 "$ZIP")
for f in x64/velnor.dll x86/velnor.dll velnor-host.exe x86/velnor-host.exe velnor-meter.exe x86/velnor-meter.exe INSTALL.txt; do
    check "zip holds $f" grep -qx "velnor-$VERSION-windows/$f" <<<"$listing"
done
# Every program or DLL INSTALL.txt names is in the zip, and no placeholder is left.
install_txt=$(unzip -p "$ZIP" "velnor-$VERSION-windows/INSTALL.txt" | tr -d '\r')
check "INSTALL.txt has no placeholder left" bash -c "! grep -nE '<[a-z]+>|@[A-Z]+@' <<<\"\$1\"" _ "$install_txt"
for f in $(grep -oE '[^ "]+\.(dll|exe)' <<<"$install_txt" | sed -e 's/.*\\path\\to\\//' -e 's/\\/\//g' | sort -u); do
    check "INSTALL.txt names $f, which the zip holds" grep -qx "velnor-$VERSION-windows/$f" <<<"$listing"
done
check "INSTALL.txt names the version and both regsvr32" \
    bash -c "unzip -p '$ZIP' velnor-$VERSION-windows/INSTALL.txt | grep -q 'Velnor $VERSION' &&
             unzip -p '$ZIP' velnor-$VERSION-windows/INSTALL.txt | grep -q 'SysWOW64.regsvr32'"

export WINEPREFIX=$WORK/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1 && wineserver -w || { echo "FAIL: wineboot"; exit 1; }
# Waits for every process of the prefix, so the checks never race a child.
wine_() { wine "$@"; local rc=$?; wineserver -w; return $rc; }

FILTER='{9BC03304-4AA1-495A-80AC-4D06D5FA28DA}'
PAGE='{5B408E42-2F45-4FAD-ADAE-9B4AEBDDA5A5}'
server() {  # server <clsid> <view 64|32>: the registered InprocServer32 path
    wine reg query "HKLM\\Software\\Classes\\CLSID\\$1\\InprocServer32" /ve /reg:$2 2>/dev/null | tr -d '\r' |
        sed -n 's/.*REG_SZ[[:space:]]*//p'
}
DIR='C:\Program Files\Velnor'
UDIR=$WINEPREFIX/drive_c/Program\ Files/Velnor

wine_ "$SETUP" /S
check "silent install exits 0" test $? -eq 0
for f in x64/velnor.dll x86/velnor.dll velnor-host.exe x86/velnor-host.exe velnor-meter.exe x86/velnor-meter.exe \
         uninstall.exe INSTALL.txt; do
    check "installed $f" test -f "$UDIR/$f"
done
for c in "$FILTER" "$PAGE"; do
    s64=$(server "$c" 64) s32=$(server "$c" 32)
    echo "      $c: 64-bit view '$s64', 32-bit view '$s32'"
    check "$c in the 64-bit view names the x64 DLL" test "$s64" = "$DIR\\x64\\velnor.dll"
    check "$c in the 32-bit view names the x86 DLL" test "$s32" = "$DIR\\x86\\velnor.dll"
done
# The installed meter runs on its own, with no DLL registered for it.
check "the installed velnor-meter.exe runs" bash -c "wine '$UDIR/velnor-meter.exe' --help 2>/dev/null | grep -q 'Usage: velnor-meter'"
check "uninstall entry written" wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velnor' /v DisplayVersion /reg:64 >/dev/null 2>&1

# The uninstaller copies itself to the temp folder and runs from there, so
# it can remove its own file; wine_ waits for that copy too.
wine_ "$UDIR/uninstall.exe" /S
check "silent uninstall exits 0" test $? -eq 0
for c in "$FILTER" "$PAGE"; do
    for v in 64 32; do
        check "$c gone from the $v-bit view" test -z "$(server "$c" $v)"
    done
done
check "files and folder removed" test ! -e "$UDIR"
check "uninstall entry removed" bash -c "! wine reg query 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velnor' /reg:64 >/dev/null 2>&1"
wineserver -k 2>/dev/null
exit $fail
