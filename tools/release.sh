#!/usr/bin/env bash
# Makes the Windows release from the windows-x64 and windows-x86 builds:
#   out/velnor-<version>-windows.zip    both DLLs, the host and velnor-meter
#                                       of each bitness, INSTALL.txt
#   out/velnor-<version>-setup.exe      NSIS installer
# The version is the CMake project version of the x64 build.
# Overrides (for tests): VELNOR_X64_BUILD, VELNOR_X86_BUILD, VELNOR_OUT.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
X64=${VELNOR_X64_BUILD:-$ROOT/build/windows-x64}
X86=${VELNOR_X86_BUILD:-$ROOT/build/windows-x86}
OUT=${VELNOR_OUT:-$ROOT/out}

die() { printf 'release: %s\n' "$*" >&2; exit 1; }

VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$X64/CMakeCache.txt" 2>/dev/null || true)
[ -n "$VERSION" ] || die "no project version in $X64/CMakeCache.txt: configure the windows-x64 preset first"
for f in "$X64/bin/velnor.dll" "$X64/bin/velnor-host.exe" "$X64/bin/velnor-meter.exe" \
         "$X86/bin/velnor.dll" "$X86/bin/velnor-host.exe" "$X86/bin/velnor-meter.exe"; do
    [ -f "$f" ] || die "$f is missing: build the windows-x64 and windows-x86 presets first"
done
command -v makensis >/dev/null || die "makensis is missing (Debian package nsis)"
command -v zip >/dev/null || die "zip is missing (Debian package zip)"
# Windows wants four numbers in a file version.
IFS=. read -r v1 v2 v3 v4 <<<"$VERSION"
VIVERSION="${v1:-0}.${v2:-0}.${v3:-0}.${v4:-0}"

NAME=velnor-$VERSION-windows
STAGE=$OUT/$NAME
rm -rf "$STAGE"
mkdir -p "$STAGE/x64" "$STAGE/x86"
x86_64-w64-mingw32-strip --strip-unneeded -o "$STAGE/x64/velnor.dll" "$X64/bin/velnor.dll"
x86_64-w64-mingw32-strip --strip-unneeded -o "$STAGE/velnor-host.exe" "$X64/bin/velnor-host.exe"
x86_64-w64-mingw32-strip --strip-unneeded -o "$STAGE/velnor-meter.exe" "$X64/bin/velnor-meter.exe"
i686-w64-mingw32-strip --strip-unneeded -o "$STAGE/x86/velnor.dll" "$X86/bin/velnor.dll"
i686-w64-mingw32-strip --strip-unneeded -o "$STAGE/x86/velnor-host.exe" "$X86/bin/velnor-host.exe"
i686-w64-mingw32-strip --strip-unneeded -o "$STAGE/x86/velnor-meter.exe" "$X86/bin/velnor-meter.exe"
sed "s/@VERSION@/$VERSION/g" tools/installer/INSTALL.txt.in | sed 's/$/\r/' >"$STAGE/INSTALL.txt"

rm -f "$OUT/$NAME.zip"
(cd "$OUT" && zip -q -r -X "$NAME.zip" "$NAME")

SETUP=$OUT/velnor-$VERSION-setup.exe
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$VERSION" -DVIVERSION="$VIVERSION" \
    -DSTAGE="$STAGE" -DOUTFILE="$SETUP" tools/installer/velnor.nsi >"$OUT/makensis.log" 2>&1 ||
    { cat "$OUT/makensis.log" >&2; die "makensis failed"; }
rm -rf "$STAGE"

echo "release $VERSION:"
echo "  $OUT/$NAME.zip"
echo "  $SETUP"
