; The Windows installer, Ordelt-Tool-windows-amd64.exe: the program in Program Files, a Start-menu
; entry with its icon and an uninstaller registered with Windows, for every user of the machine.
; /S installs and uninstalls silently; /D=<folder>, last on the command line, installs elsewhere.
; An update installs into the folder of the installed program, wherever it was put. An installer
; started while the window program runs asks to close it first (silently: waits /CLOSEWAIT=<s>
; seconds, 30 unless given, then ends with exit code 2 having changed nothing): replacing the
; program under it would leave half of one release beside half of another.
;
; Built by the Windows build (cmake/windows.cmake, target ordelt-installer) with
;   makensis -DVERSION=<x.y.z> -DPROGRAM=<ordelt-tool.exe> -DCONSOLE_PROGRAM=<ordelt-tool.com>
;            -DICON=<ordelt-tool.ico> [-DESPTOOL_LICENSE=<esptool's LICENSE>]
;            -DOUTFILE=<installer> installer.nsi
; ordelt-tool.exe is the window program, which the Start menu starts; ordelt-tool.com beside it
; is the same program for the console, which cmd.exe and PowerShell run for `ordelt-tool --cli`.
; The program carries its esptool launcher (or the packager's esptool) in its own resources, so
; the installer needs nothing beside it but, with the packager's esptool, esptool's licence text.

Unicode true
; 64-bit: the program is, and a 32-bit installer would see Program Files (x86) and the 32-bit
; view of the registry.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include "MUI2.nsh"
!include "FileFunc.nsh"

!define PRODUCT "Ordelt Tool"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Ordelt Tool"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Ordelt Tool developers"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
; No "start the program" on the finish page: the installer runs as administrator, and the program
; started from it would keep its records, its browser profile and its named objects in the
; administrator's place instead of the technician's. The Start menu starts it as the user.
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

; The name the running window program holds (its single-instance objects).
!define INSTANCE_NAME "Local\Ordelt Tool window"

Function .onInit
  SetShellVarContext all
  SetRegView 64
  ${GetParameters} $R1
  ClearErrors
  ${GetOptions} $R1 "/CLOSEWAIT=" $R2
  IfErrors 0 +2
    StrCpy $R2 30
  StrCpy $R3 0
  check:
    ; SYNCHRONIZE is all it takes to see it; nothing of the program is touched.
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${INSTANCE_NAME}") p .r0'
    IntPtrCmp $0 0 done
    System::Call 'kernel32::CloseHandle(p r0)'
    IfSilent 0 ask
      IntCmp $R3 $R2 refuse 0 refuse
      Sleep 1000
      IntOp $R3 $R3 + 1
      Goto check
    ask:
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "Ordelt Tool запущен. Закройте программу и нажмите «Повторить»." IDRETRY check
    refuse:
      SetErrorLevel 2
      Quit
  done:
FunctionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  File "/oname=ordelt-tool.exe" "${PROGRAM}"
  File "/oname=ordelt-tool.com" "${CONSOLE_PROGRAM}"
!ifdef ESPTOOL_LICENSE
  ; esptool is GPL-2.0-or-later; its licence travels with the copy the program carries.
  File "/oname=esptool-LICENSE.txt" "${ESPTOOL_LICENSE}"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\ordelt-tool.exe" "" \
                 "$INSTDIR\ordelt-tool.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\ordelt-tool.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\ordelt-tool.exe"
  Delete "$INSTDIR\ordelt-tool.com"
  Delete "$INSTDIR\esptool-LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: a folder the user chose may hold files of their own.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
