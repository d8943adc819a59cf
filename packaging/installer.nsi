; The per-user Windows installer of both programs (scripts/windows package makes it with
; Debian's makensis). Defines given by the caller:
;   STAGE           the unpacked ZIP's top folder (debug-bridge\, flashing-utility\bin\) and
;                   installed-files.txt, the list of its program files ("f path", "d folder")
;   VERSION         the version shown in Settings -> Apps
;   OUTFILE         the installer to write
;   PAYLOAD_DIGEST  SHA-256 of debug-bridge\dependencies.zip, empty when none is carried
;
; It needs no administrator: everything lives in the user's own programs folder, where both
; programs may write their working folders beside themselves. Silent: /S. /LOGONSTART=yes|no
; sets the start of the bridge at logon without the page (default: as before, else no).

Unicode true
; Wine on the machines that test this is 64-bit only; a 32-bit installer does not start there.
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh

!define PRODUCT "ESP32 Firmware Tools"
!define PUBLISHER "esp32-firmware-tools"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\esp32-firmware-tools"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Velk Debugger"
!define BRIDGE_TITLE "Velk Debugger"
!define UTILITY_TITLE "Flashing Utility"
!define BRIDGE_EXE "debug-bridge\debug-bridge.exe"
!define UTILITY_EXE "flashing-utility\bin\flashing-utility.exe"
!define FILE_LIST "installed-files.txt"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${BRIDGE_EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${BRIDGE_TITLE} now"
!define MUI_FINISHPAGE_RUN_NOTCHECKED
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "The programs and the debug bridge's unpacked tools are \
removed. The flashing utility's data folder (the secure-boot signing key, its digest and their \
backups) and its dependencies folder stay where they are: $INSTDIR\flashing-utility"
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; --- shared by installer and uninstaller -------------------------------------------------------

; A program that holds its files open makes replacing or removing them fail half-way: it is asked
; to close (its window gets the close a user would give it) and, while its program file stays
; locked, the user is asked to close it. Silent runs give up with a message in the log.
!macro CLOSE_PROGRAM_FUNCTIONS prefix
Function ${prefix}close_program ; $R8 window title, $R9 program file below $INSTDIR
  Push $0
  Push $1
  FindWindow $0 "" "$R8"
  ${If} $0 <> 0
    DetailPrint "Asking $R8 to close"
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
  ${EndIf}
  StrCpy $1 0
  ${Do}
    Call ${prefix}program_file_free
    Pop $0
    ${If} $0 == "free"
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 < 50
      Sleep 200
      ${Continue}
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$R8 is still running \
      ($INSTDIR\$R9). Close it, then choose Retry." /SD IDCANCEL IDRETRY retry
    SetErrorLevel 2
    Abort "$R8 is still running ($INSTDIR\$R9): close it and run this again."
    retry:
    StrCpy $1 0
  ${Loop}
  Pop $1
  Pop $0
FunctionEnd

; Pushes "free" when $INSTDIR\$R9 is absent or may be written (a running program's file may not).
Function ${prefix}program_file_free
  Push $0
  ${IfNot} ${FileExists} "$INSTDIR\$R9"
    Pop $0
    Push "free"
    Return
  ${EndIf}
  ClearErrors
  FileOpen $0 "$INSTDIR\$R9" a
  ${If} ${Errors}
    Pop $0
    Push "locked"
    Return
  ${EndIf}
  FileClose $0
  Pop $0
  Push "free"
FunctionEnd

Function ${prefix}close_programs
  StrCpy $R8 "${BRIDGE_TITLE}"
  StrCpy $R9 "${BRIDGE_EXE}"
  Call ${prefix}close_program
  StrCpy $R8 "${UTILITY_TITLE}"
  StrCpy $R9 "${UTILITY_EXE}"
  Call ${prefix}close_program
FunctionEnd

; Removes the program files that the list of an earlier installation names; what the programs and
; the user made beside them (dependencies, debug, data, logs, settings) is never on that list.
Function ${prefix}remove_listed_files
  Push $0
  Push $1
  Push $2
  ClearErrors
  FileOpen $0 "$INSTDIR\${FILE_LIST}" r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileRead $0 $1
      ${If} ${Errors}
        ${Break}
      ${EndIf}
      Call ${prefix}trim_line_end
      StrCpy $2 $1 2
      StrCpy $1 $1 "" 2
      ${If} $2 == "f "
        Delete "$INSTDIR\$1"
      ${ElseIf} $2 == "d "
        RMDir "$INSTDIR\$1"
      ${EndIf}
    ${Loop}
    FileClose $0
    Delete "$INSTDIR\${FILE_LIST}"
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Function ${prefix}trim_line_end ; $1
  Push $2
  ${Do}
    StrCpy $2 $1 1 -1
    ${If} $2 == "$\r"
    ${OrIf} $2 == "$\n"
      StrCpy $1 $1 -1
    ${Else}
      ${Break}
    ${EndIf}
  ${Loop}
  Pop $2
FunctionEnd

; The bridge unpacks its payload whenever its dependencies folder is missing: the folder goes as
; a whole, first renamed so that a half-removed one is never taken for an installation. A program
; started from it (OpenOCD) keeps it: the user is asked to close that.
Function ${prefix}remove_unpacked_payload
  Push $0
  Push $1
  StrCpy $0 "$INSTDIR\debug-bridge\dependencies"
  ${If} ${FileExists} "$0\*.*"
    RMDir /r "$0.removed"
    StrCpy $1 0
    ${Do}
      ClearErrors
      Rename "$0" "$0.removed"
      ${IfNot} ${Errors}
        ${Break}
      ${EndIf}
      ; A GDB ended with the bridge a moment ago may still hold its files.
      IntOp $1 $1 + 1
      ${If} $1 < 50
        Sleep 200
        ${Continue}
      ${EndIf}
      StrCpy $1 0
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "A program started from $0 (OpenOCD, GDB) \
        is still running. Close it, then choose Retry." /SD IDCANCEL IDRETRY payload_retry
      SetErrorLevel 2
      Abort "A program started from $0 is still running: close it and run this again."
      payload_retry:
    ${Loop}
    DetailPrint "Removing the unpacked tools: $0"
    RMDir /r "$0.removed"
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd
!macroend

!insertmacro CLOSE_PROGRAM_FUNCTIONS ""
!insertmacro CLOSE_PROGRAM_FUNCTIONS "un."

; --- installer ---------------------------------------------------------------------------------

Section "-Programs" sec_programs
  SectionIn RO
  SetOutPath "$INSTDIR"
  Call close_programs
  Call remove_listed_files
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "PayloadDigest"
  ${If} "${PAYLOAD_DIGEST}" != ""
  ${AndIf} "${PAYLOAD_DIGEST}" != "$0"
    ; Unpacked anew from the new payload on the bridge's next start.
    Call remove_unpacked_payload
  ${EndIf}

  SetOutPath "$INSTDIR\debug-bridge"
  File /r /x allowed_origins.txt /x bridge_settings.txt "${STAGE}\debug-bridge\*"
  ; The user's own settings stay: the list of allowed origins and the bridge's settings.
  SetOverwrite off
  File "${STAGE}\debug-bridge\allowed_origins.txt"
  File "${STAGE}\debug-bridge\bridge_settings.txt"
  SetOverwrite on
  SetOutPath "$INSTDIR\flashing-utility"
  File /r "${STAGE}\flashing-utility\*"
  SetOutPath "$INSTDIR"
  File "${STAGE}\${FILE_LIST}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetOutPath "$INSTDIR\debug-bridge"
  CreateShortCut "$SMPROGRAMS\${BRIDGE_TITLE}.lnk" "$INSTDIR\${BRIDGE_EXE}"
  SetOutPath "$INSTDIR\flashing-utility\bin"
  CreateShortCut "$SMPROGRAMS\${UTILITY_TITLE}.lnk" "$INSTDIR\${UTILITY_EXE}"
  SetOutPath "$INSTDIR"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${BRIDGE_EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "PayloadDigest" "${PAYLOAD_DIGEST}"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; The editor in the browser needs the bridge running; starting it with Windows is a choice.
Section /o "Start ${BRIDGE_TITLE} when I log on" sec_logon
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${BRIDGE_EXE}"'
SectionEnd

Section "-Logon start off"
  ${IfNot} ${SectionIsSelected} ${sec_logon}
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}
SectionEnd

Function .onInit
  ; A reinstall keeps the earlier choice; /LOGONSTART=yes|no decides for a deployment.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${If} $0 != ""
    !insertmacro SelectSection ${sec_logon}
  ${EndIf}
  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/LOGONSTART=" $2
  ${IfNot} ${Errors}
    ${If} $2 == "yes"
      !insertmacro SelectSection ${sec_logon}
    ${ElseIf} $2 == "no"
      !insertmacro UnselectSection ${sec_logon}
    ${EndIf}
  ${EndIf}
FunctionEnd

; --- uninstaller -------------------------------------------------------------------------------

Section "Uninstall"
  Call un.close_programs
  Call un.remove_listed_files
  Call un.remove_unpacked_payload
  RMDir /r "$INSTDIR\debug-bridge\debug"
  Delete "$INSTDIR\debug-bridge\debug-bridge.log"
  Delete "$INSTDIR\debug-bridge\debug-bridge.previous.log"
  Delete "$INSTDIR\debug-bridge\allowed_origins.txt"
  Delete "$INSTDIR\debug-bridge\bridge_settings.txt"
  RMDir "$INSTDIR\debug-bridge"
  ; Empty folders only: the data folder and chip tools the user put there stay.
  RMDir "$INSTDIR\flashing-utility\dependencies"
  RMDir "$INSTDIR\flashing-utility"
  Delete "$SMPROGRAMS\${BRIDGE_TITLE}.lnk"
  Delete "$SMPROGRAMS\${UTILITY_TITLE}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ${If} ${FileExists} "$INSTDIR\flashing-utility\data\*.*"
    DetailPrint "Kept: $INSTDIR\flashing-utility\data"
    MessageBox MB_OK|MB_ICONINFORMATION "The flashing utility's data folder stays: \
      $INSTDIR\flashing-utility\data$\r$\n$\r$\nIt holds the secure-boot signing key, its digest \
      and their backups. Keep it safe; delete it yourself once no board trusts that key." /SD IDOK
  ${EndIf}
SectionEnd
