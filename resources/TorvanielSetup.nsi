; The player's installer, TorvanielSetup.exe: the launcher as
; <folder>\Game\TorvanielLauncher\Release\TorvanielLauncher.exe, a Start-menu
; shortcut, and the uninstaller <folder>\unins000.exe (a name the launcher
; never deletes). The launcher fetches the game on its first start.
;   makensis -NOCD -DLAUNCHER=<TorvanielLauncher.exe> -DUNINSTALL_FILES=<uninstall-files.exe>
;            -DVERSION=<a.b.c> -DOUTFILE=<setup.exe> [-DICON=<launcher.ico>]
;            resources/TorvanielSetup.nsi
; (-NOCD: the paths given are the caller's, from where makensis runs.)
; The default folder is the player's own: the launcher rewrites the install
; on every update, which must need no administrator.
; Silent: TorvanielSetup.exe /S /D=C:\Games\Torvaniel (/D last, unquoted).
; 64-bit, as the launcher it installs (and Wine without its 32-bit half runs it).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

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
VIAddVersionKey "CompanyName" "Torvaniel"
VIAddVersionKey "LegalCopyright" "Copyright (C) 2026 Torvaniel"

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

Section "Uninstall"
    ; The files go by uninstall-files, which reads the launcher's list as the
    ; launcher does (UTF-8, any name), takes each record for one literal
    ; path inside the listed folders, removes nothing through a link or a
    ; junction, and prints what stays. It runs from the uninstaller's own
    ; temporary folder.
    InitPluginsDir
    SetOutPath "$PLUGINSDIR"
    File "/oname=uninstall-files.exe" "${UNINSTALL_FILES}"
    nsExec::ExecToStack '"$PLUGINSDIR\uninstall-files.exe" "$INSTDIR"'
    Pop $0 ; its exit code, or "error"
    Pop $1 ; what it printed
    DetailPrint $1
    SetOutPath "$TEMP"
    Delete "$SMPROGRAMS\Torvaniel.lnk"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    Delete "$INSTDIR\unins000.exe"
    RMDir "$INSTDIR"
    StrCmp $0 "0" 0 failed
    IfFileExists "$INSTDIR\*.*" 0 done
    MessageBox MB_OK|MB_ICONINFORMATION \
        "Torvaniel is removed. What it did not install stays in $INSTDIR:$\n$\n$1" /SD IDOK
    Goto done
    failed:
    MessageBox MB_OK|MB_ICONEXCLAMATION \
        "The game's files could not be removed ($0); they stay in $INSTDIR.$\n$\n$1" /SD IDOK
    done:
SectionEnd
