;; The QuorlynCap installer for Windows, built by scripts/package:
;   makensis -DVERSION=5.0.0.1 -DPKGVERSION=<version as packaged> -DFILES_COMMON=<file list> \
;            -DFILES_WIN32=<file list> [-DWITH_WIN64 -DFILES_WIN64=<file list>] \
;            -DUNFILES=<removal list> -DLICENSE=<file> -DPATHEDIT=<pathedit.exe> \
;            -DOUTFILE=<setup.exe> installer.nsi
; Per machine. The shared folders (include, java, python, share, docs) at the root; each
; architecture's bin (the DLL, its QuorlynSensors folder, the tool, the .NET assembly) and lib in
; win32\ and win64\: both on a 64-bit Windows, win32\ alone on a 32-bit one. The tool's folder that
; goes on PATH when asked is the machine's own: win64\bin on a 64-bit Windows. Into Program Files
; by default (Program Files (x86) on a 64-bit Windows for a build without the 64-bit tree).
; Silent: setup.exe /S [/ADDTOPATH] /D=C:\dir (/D= last, unquoted). The uninstaller removes the
; files it installed, the folders they leave empty, its Add/Remove Programs entry and the PATH
; entry it added; nothing else.
;
; The system PATH is edited by pathedit.exe (pathedit.c), never with NSIS's own strings, which
; hold 1,024 characters and would cut a longer PATH. It is extracted into $PLUGINSDIR, which NSIS
; removes at exit.
;
; An installation that is already there (in this folder or another) is replaced: its own
; uninstaller runs first, in place (_?=), and the installer waits for it. So there is one
; installation, with one Add/Remove entry and at most one PATH entry.

Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "x64.nsh"

!define PRODUCT "QuorlynCap"
!define PUBLISHER "Vessmar"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuorlynCap"
!define ENVIRONMENT_KEY "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"

Name "${PRODUCT} ${PKGVERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES32\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${PKGVERSION}"

VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${PKGVERSION} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${PKGVERSION}"
VIAddVersionKey "LegalCopyright" "Copyright ${PUBLISHER}"

!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_LICENSE "${LICENSE}"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var ToolDir   ; the machine's own bin: win64\bin on a 64-bit Windows (with the 64-bit tree), else win32\bin

Section "QuorlynCap (library, plug-ins, tool, headers, Java, Python, .NET)" SecMain
  SectionIn RO
  SetShellVarContext all
  Call RemovePrevious
  !include "${FILES_COMMON}"
  !include "${FILES_WIN32}"
  !ifdef WITH_WIN64
    ${If} ${RunningX64}
      !include "${FILES_WIN64}"
    ${EndIf}
  !endif
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} ${PKGVERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${PKGVERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\$ToolDir\quorlyn-cap.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; Offered unticked; /ADDTOPATH ticks it for a silent install.
Section /o "Add the tool's folder to the system PATH" SecPath
  InitPluginsDir
  File "/oname=$PLUGINSDIR\pathedit.exe" "${PATHEDIT}"
  nsExec::ExecToLog '"$PLUGINSDIR\pathedit.exe" add "$INSTDIR\$ToolDir"'
  Pop $0
  ${If} $0 == 0
    ; The entry the uninstaller takes out again.
    WriteRegStr HKLM "${UNINSTALL_KEY}" "PathEntry" "$INSTDIR\$ToolDir"
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "AddedToPath" 1
  ${ElseIf} $0 == 1
    DetailPrint "$INSTDIR\$ToolDir is on the system PATH already"
  ${Else}
    DetailPrint "The system PATH could not be edited ($0): it is left as it was"
    IfSilent +2
      MessageBox MB_ICONEXCLAMATION|MB_OK "The system PATH could not be edited: it is left as it was. Add $INSTDIR\$ToolDir to it yourself if wanted."
  ${EndIf}
SectionEnd

; RemovePrevious: the installation recorded in the uninstall key, wherever it is, uninstalled in
; place (its uninstaller waits only when given _?=), then its uninstaller and emptied folder.
Function RemovePrevious
  ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R0 == ""
  ${OrIfNot} ${FileExists} "$R0\uninstall.exe"
    Return
  ${EndIf}
  DetailPrint "Removing the installation in $R0"
  ; Its PATH entry is taken out here, not by its uninstaller: the uninstallers of earlier releases
  ; edited the PATH with NSIS strings, which cut a long one.
  ReadRegDWORD $R1 HKLM "${UNINSTALL_KEY}" "AddedToPath"
  ReadRegStr $R2 HKLM "${UNINSTALL_KEY}" "PathEntry"
  ${If} $R2 == ""
    StrCpy $R2 "$R0\bin"
  ${EndIf}
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "AddedToPath" 0
  ExecWait '"$R0\uninstall.exe" /S _?=$R0' $0
  ${If} $0 != 0
    Abort "The installation in $R0 could not be removed (its uninstaller ended with $0)"
  ${EndIf}
  Delete "$R0\uninstall.exe"
  RMDir "$R0"
  ${If} $R1 == 1
    InitPluginsDir
    File "/oname=$PLUGINSDIR\pathedit.exe" "${PATHEDIT}"
    nsExec::ExecToLog '"$PLUGINSDIR\pathedit.exe" remove "$R2"'
    Pop $0
  ${EndIf}
FunctionEnd

Function .onInit
  StrCpy $ToolDir "win32\bin"
  !ifdef WITH_WIN64
    ${If} ${RunningX64}
      StrCpy $ToolDir "win64\bin"
      ; The 64-bit Program Files, unless /D= or an earlier installation chose the folder.
      ${If} $INSTDIR == "$PROGRAMFILES32\${PRODUCT}"
        StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
      ${EndIf}
    ${EndIf}
  !endif
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/ADDTOPATH" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecPath} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "AddedToPath"
  ${If} $0 == 1
    InitPluginsDir
    File "/oname=$PLUGINSDIR\pathedit.exe" "${PATHEDIT}"
    ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "PathEntry"
    ${If} $1 == ""
      StrCpy $1 "$INSTDIR\bin"   ; as releases before the two trees added it
    ${EndIf}
    nsExec::ExecToLog '"$PLUGINSDIR\pathedit.exe" remove "$1"'
    Pop $0
    ${If} $0 != 0
    ${AndIf} $0 != 1
      DetailPrint "The system PATH could not be edited ($0): $1 is left on it"
    ${EndIf}
  ${EndIf}
  !include "${UNFILES}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
