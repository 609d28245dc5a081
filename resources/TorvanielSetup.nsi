; The player's installer, TorvanielSetup.exe: the launcher as
; <folder>\Game\TorvanielLauncher\Release\TorvanielLauncher.exe, a Start-menu
; shortcut, and the uninstaller <folder>\unins000.exe (a name the launcher
; never deletes). The launcher fetches the game on its first start.
;   makensis -DLAUNCHER=<TorvanielLauncher.exe> -DVERSION=<a.b.c> -DOUTFILE=<setup.exe>
;            [-DICON=<launcher.ico>] TorvanielSetup.nsi
; The default folder is the player's own: the launcher rewrites the install
; on every update, which must need no administrator.
; Silent: TorvanielSetup.exe /S /D=C:\Games\Torvaniel (/D last, unquoted).
; 64-bit, as the launcher it installs (and Wine without its 32-bit half runs it).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "StrFunc.nsh"
${UnStrLoc}
${UnStrStr}

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Torvaniel"
!define RELEASE "Game\TorvanielLauncher\Release"

Name "Torvaniel"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Torvaniel"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
!ifdef ICON
Icon "${ICON}"
UninstallIcon "${ICON}"
!endif

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Torvaniel"
VIAddVersionKey "FileDescription" "Torvaniel Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Torvaniel"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Torvaniel"
    SetOutPath "$INSTDIR\${RELEASE}"
    File "/oname=TorvanielLauncher.exe" "${LAUNCHER}"
    WriteUninstaller "$INSTDIR\unins000.exe"
    ; The shortcut starts the launcher in its own folder, as it must start.
    CreateShortcut "$SMPROGRAMS\Torvaniel.lnk" "$INSTDIR\${RELEASE}\TorvanielLauncher.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Torvaniel"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Torvaniel"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${RELEASE}\TorvanielLauncher.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\unins000.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\unins000.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Removes, below $INSTDIR, each file ("F#") of the list the launcher kept,
; or each listed folder ("D#") that is empty. A line longer than the
; installer's texts, or a path that could leave the folder, is passed over:
; a cut path may name another file.
Function un.RemoveListed
    Exch $R9 ; "F" or "D"
    Push $R0
    Push $R1
    Push $R2
    Push $R3
    ClearErrors
    FileOpen $R0 "$INSTDIR\Game\TorvanielLauncher\keptList.txt" r
    IfErrors done
    line:
        ClearErrors
        FileRead $R0 $R1
        IfErrors close
        StrCpy $R2 $R1 1 -1
        StrCmp $R2 "$\n" trim
        ; No line end: the last line, or one cut at the installer's text size.
        ClearErrors
        FileRead $R0 $R3
        IfErrors trim
        StrCpy $R2 $R3 1 -1
    rest:
        StrCmp $R2 "$\n" line
        ClearErrors
        FileRead $R0 $R3
        IfErrors close
        StrCpy $R2 $R3 1 -1
        Goto rest
    trim:
        StrCpy $R2 $R1 1 -1
        StrCmp $R2 "$\n" drop
        StrCmp $R2 "$\r" drop
        Goto kind
    drop:
        StrCpy $R1 $R1 -1
        Goto trim
    kind:
        StrCpy $R2 $R1 2
        StrCmp $R2 "$R9#" 0 line
        StrCpy $R1 $R1 "" 2
        StrCmp $R9 "D" check
        ${UnStrLoc} $R2 $R1 "#" ">"
        StrCmp $R2 "" line
        StrCpy $R1 $R1 $R2
    check:
        StrCmp $R1 "" line
        StrCpy $R2 $R1 1
        StrCmp $R2 "\" line
        ${UnStrStr} $R2 $R1 ".."
        StrCmp $R2 "" 0 line
        ${UnStrStr} $R2 $R1 ":"
        StrCmp $R2 "" 0 line
        StrCmp $R9 "D" folder
        Delete "$INSTDIR\$R1"
        Goto line
    folder:
        RMDir "$INSTDIR\$R1"
        Goto line
    close:
        FileClose $R0
    done:
    Pop $R3
    Pop $R2
    Pop $R1
    Pop $R0
    Pop $R9
FunctionEnd

Section "Uninstall"
    Push "F"
    Call un.RemoveListed
    ; Deeper folders first: a folder goes once the pass before emptied it.
    StrCpy $0 0
    folders:
        Push "D"
        Call un.RemoveListed
        IntOp $0 $0 + 1
        IntCmp $0 16 0 folders
    ; The launcher's own folder holds only what it made: itself, its copies,
    ; its record of the install.
    RMDir /r "$INSTDIR\Game\TorvanielLauncher"
    RMDir "$INSTDIR\Game"
    Delete "$SMPROGRAMS\Torvaniel.lnk"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    Delete "$INSTDIR\unins000.exe"
    RMDir "$INSTDIR"
SectionEnd
