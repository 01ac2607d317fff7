; Velnor installer. Built by tools/release.sh:
;   makensis -DVERSION=x.y.z -DVIVERSION=a.b.c.d -DSTAGE=<staged files> -DOUTFILE=<setup.exe> velnor.nsi
; On 64-bit Windows both DLLs go under "Program Files\Velnor" (x64\ and x86\),
; each registered by the regsvr32 of its own bitness; on 32-bit Windows only
; the x86 DLL is installed.
Unicode true
!include LogicLib.nsh
!include x64.nsh

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef STAGE
  !error "STAGE is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "velnor-${VERSION}-setup.exe"
!endif
!ifndef VIVERSION
  !define VIVERSION "${VERSION}"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velnor"

Name "Velnor ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Velnor"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show
SetCompressor /SOLID lzma

VIProductVersion "${VIVERSION}"
VIAddVersionKey "ProductName" "Velnor"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Velnor ${VERSION} setup"
VIAddVersionKey "LegalCopyright" ""

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; regsvr32 of the given bitness on the DLL; aborts with a message on failure.
!macro Regsvr32 BITS ARGS DLL
  ${If} ${BITS} == 64
    ${DisableX64FSRedirection}
    ExecWait '"$WINDIR\System32\regsvr32.exe" /s ${ARGS} "${DLL}"' $0
    ${EnableX64FSRedirection}
  ${ElseIf} ${RunningX64}
    ExecWait '"$WINDIR\SysWOW64\regsvr32.exe" /s ${ARGS} "${DLL}"' $0
  ${Else}
    ExecWait '"$SYSDIR\regsvr32.exe" /s ${ARGS} "${DLL}"' $0
  ${EndIf}
!macroend

Function .onInit
  ${If} ${RunningX64}
    SetRegView 64
  ${Else}
    StrCpy $INSTDIR "$PROGRAMFILES\Velnor"
  ${EndIf}
FunctionEnd

Function un.onInit
  ${If} ${RunningX64}
    SetRegView 64
  ${EndIf}
FunctionEnd

Section "Velnor"
  SetOutPath "$INSTDIR"
  File "${STAGE}\INSTALL.txt"
  SetOutPath "$INSTDIR\x86"
  File "${STAGE}\x86\velnor.dll"
  File "${STAGE}\x86\velnor-host.exe"
  File "${STAGE}\x86\velnor-meter.exe"
  ${If} ${RunningX64}
    SetOutPath "$INSTDIR"
    File "${STAGE}\velnor-host.exe"
    File "${STAGE}\velnor-meter.exe"
    SetOutPath "$INSTDIR\x64"
    File "${STAGE}\x64\velnor.dll"
  ${EndIf}
  SetOutPath "$INSTDIR"

  ; The uninstaller first, so that a failed registration can still be undone.
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Velnor ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ${If} ${RunningX64}
    DetailPrint "Registering the 64-bit velnor.dll"
    !insertmacro Regsvr32 64 "" "$INSTDIR\x64\velnor.dll"
    ${If} $0 != 0
      Abort "Could not register $INSTDIR\x64\velnor.dll (regsvr32 exit code $0)"
    ${EndIf}
  ${EndIf}
  DetailPrint "Registering the 32-bit velnor.dll"
  !insertmacro Regsvr32 32 "" "$INSTDIR\x86\velnor.dll"
  ${If} $0 != 0
    Abort "Could not register $INSTDIR\x86\velnor.dll (regsvr32 exit code $0)"
  ${EndIf}
SectionEnd

Section "Uninstall"
  ${If} ${RunningX64}
  ${AndIf} ${FileExists} "$INSTDIR\x64\velnor.dll"
    DetailPrint "Unregistering the 64-bit velnor.dll"
    !insertmacro Regsvr32 64 "/u" "$INSTDIR\x64\velnor.dll"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\x86\velnor.dll"
    DetailPrint "Unregistering the 32-bit velnor.dll"
    !insertmacro Regsvr32 32 "/u" "$INSTDIR\x86\velnor.dll"
  ${EndIf}
  Delete "$INSTDIR\x64\velnor.dll"
  Delete "$INSTDIR\x86\velnor.dll"
  Delete "$INSTDIR\x86\velnor-host.exe"
  Delete "$INSTDIR\velnor-host.exe"
  Delete "$INSTDIR\x86\velnor-meter.exe"
  Delete "$INSTDIR\velnor-meter.exe"
  Delete "$INSTDIR\INSTALL.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR\x64"
  RMDir "$INSTDIR\x86"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
