; The Windows installer of Velmarin Backup, built by scripts/package-windows.sh (makensis).
;
; Installs velmarin_backup.exe into "Velmarin Backup" under Program Files (or the folder a
; previous installation registered), registers the uninstaller in Add/Remove Programs and
; makes the service current by running the program's own "ensure" command. Every step goes
; to setup.log in the machine's data folder, which the update script copies into its own log.
;
; Switches: /S (silent), /UPDATE (an update of an installed copy: the folder is kept and the
; folder page is skipped), /D=<folder> (NSIS's own, last). Exit status: 0 installed, 2 aborted
; (the reason is the last line of setup.log), 1 cancelled by the user.
;
; Defined by the build: VB_EXE (the executable to install), VB_ICON, VB_OUT (the installer to
; write), VB_COMPRESSOR (SetCompressor's arguments), VB_VERSAO, VB_BUILD, VB_BUILD_DATA and VB_VERSION_DOTS (the executable's version
; block numbers).

Unicode true
Target amd64-unicode
SetCompressor ${VB_COMPRESSOR}
RequestExecutionLevel admin
ManifestSupportedOS all

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh

!define PRODUCT "Velmarin Backup"
!define EXE "velmarin_backup.exe"
!define UNINSTALLER "uninstall.exe"
!define SERVICE "VelmarinBackupService"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VelmarinBackup"
!define DATA_FOLDER "VelmarinBackup"

Name "${PRODUCT}"
OutFile "${VB_OUT}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
; An update installs where the previous installation is, whatever its folder.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VB_VERSION_DOTS}"
VIFileVersion "${VB_VERSION_DOTS}"
VIAddVersionKey /LANG=1046 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1046 "FileDescription" "Instalador do ${PRODUCT}"
VIAddVersionKey /LANG=1046 "FileVersion" "${VB_VERSION_DOTS}"
VIAddVersionKey /LANG=1046 "ProductVersion" "${VB_VERSION_DOTS}"
VIAddVersionKey /LANG=1046 "CompanyName" "Velmarin"
VIAddVersionKey /LANG=1046 "LegalCopyright" "© Velmarin. Todos os direitos reservados."
VIAddVersionKey /LANG=1046 "OriginalFilename" "velmarin_backup-setup.exe"
VIAddVersionKey /LANG=1046 "Comments" "Build ${VB_BUILD} de ${VB_BUILD_DATA}"

!define MUI_ICON "${VB_ICON}"
!define MUI_UNICON "${VB_ICON}"
!define MUI_ABORTWARNING

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipFolderOnUpdate
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "PortugueseBR"

Var Update ; "1" when started with /UPDATE
Var DataDir ; the machine's data folder, where setup.log goes

; Installer and uninstaller share these functions; NSIS wants the uninstaller's copies
; named with the "un." prefix.
!macro SharedFunctions PREFIX
  ; The data folder: "VelmarinBackup" under ProgramData, as the program itself uses it.
  Function ${PREFIX}FindDataDir
    ReadEnvStr $DataDir "ProgramData"
    ${If} $DataDir == ""
      SetShellVarContext all
      StrCpy $DataDir $APPDATA
    ${EndIf}
    StrCpy $DataDir "$DataDir\${DATA_FOLDER}"
    CreateDirectory $DataDir
  FunctionEnd

  ; Appends "YYYY-MM-DD HH:MM:SS <message>" to setup.log and shows the message on the page.
  ; Takes the message from the stack. A log that cannot be written does not stop anything.
  Function ${PREFIX}Log
    Exch $R0
    Push $R1
    Push $R2 ; day
    Push $R3 ; month
    Push $R4 ; year
    Push $R5 ; weekday
    Push $R6 ; hour
    Push $R7 ; minute
    Push $R8 ; second
    DetailPrint $R0
    ${GetTime} "" "L" $R2 $R3 $R4 $R5 $R6 $R7 $R8
    ClearErrors
    FileOpen $R1 "$DataDir\setup.log" a
    ${IfNot} ${Errors}
      FileSeek $R1 0 END
      FileWriteUTF16LE /BOM $R1 "$R4-$R3-$R2 $R6:$R7:$R8 $R0$\r$\n"
      FileClose $R1
    ${EndIf}
    Pop $R8
    Pop $R7
    Pop $R6
    Pop $R5
    Pop $R4
    Pop $R3
    Pop $R2
    Pop $R1
    Pop $R0
  FunctionEnd

  ; Logs the message on the stack and ends the run with status 2.
  Function ${PREFIX}Fail
    Call ${PREFIX}Log
    SetErrorLevel 2
    Abort
  FunctionEnd

  ; Runs "velmarin_backup.exe <command>" from the installed folder, as an administrator's
  ; command of the program, and learns its outcome through the result file the program
  ; writes ("ok" or the error's text), since a program of the GUI subsystem started here has
  ; no console to print to. Takes the command from the stack; leaves the outcome on it.
  Function ${PREFIX}RunCommand
    Exch $R0
    Push $R1
    Push $R2
    InitPluginsDir
    Delete "$PLUGINSDIR\resultado.txt"
    System::Call 'kernel32::SetEnvironmentVariable(t "VELMARIN_BACKUP_RESULT", t "$PLUGINSDIR\resultado.txt") i'
    ClearErrors
    ExecWait '"$INSTDIR\${EXE}" $R0' $R1
    ${If} ${Errors}
      StrCpy $R0 "não foi possível executar ${EXE} $R0"
    ${Else}
      StrCpy $R2 ""
      ClearErrors
      FileOpen $R0 "$PLUGINSDIR\resultado.txt" r
      ${IfNot} ${Errors}
        FileRead $R0 $R2
        FileClose $R0
      ${EndIf}
      ${If} $R1 == 0
      ${AndIf} $R2 == "ok"
        StrCpy $R0 "ok"
      ${ElseIf} $R2 == ""
        StrCpy $R0 "saída $R1 sem resultado"
      ${Else}
        StrCpy $R0 $R2
      ${EndIf}
    ${EndIf}
    System::Call 'kernel32::SetEnvironmentVariable(t "VELMARIN_BACKUP_RESULT", p 0) i'
    Pop $R2
    Pop $R1
    Exch $R0
  FunctionEnd

  ; Pushes "1" when the service is registered, "0" otherwise.
  Function ${PREFIX}ServiceExists
    nsExec::ExecToStack '"$SYSDIR\sc.exe" query ${SERVICE}'
    Pop $0 ; exit status
    Pop $1 ; output
    ${If} $0 == 0
      Push 1
    ${Else}
      Push 0
    ${EndIf}
  FunctionEnd
!macroend
!insertmacro SharedFunctions ""
!insertmacro SharedFunctions "un."

Function .onInit
  Call FindDataDir
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/UPDATE" $1
  ${If} ${Errors}
    StrCpy $Update 0
  ${Else}
    StrCpy $Update 1
  ${EndIf}
FunctionEnd

Function un.onInit
  Call un.FindDataDir
FunctionEnd

Function SkipFolderOnUpdate
  ${If} $Update == 1
    Abort
  ${EndIf}
FunctionEnd

; Stops a registered service so that its executable can be replaced; "ensure" starts it again.
Function StopService
  Call ServiceExists
  Pop $0
  ${If} $0 == 0
    Return
  ${EndIf}
  nsExec::ExecToStack '"$SYSDIR\sc.exe" stop ${SERVICE}'
  Pop $0
  Pop $1
  ; Up to 30 seconds for STOPPED.
  StrCpy $2 0
  ${Do}
    nsExec::ExecToStack '"$SYSDIR\sc.exe" query ${SERVICE}'
    Pop $0
    Pop $1
    ClearErrors
    ${WordFind} $1 "STOPPED" "E+1{" $3
    ${IfNot} ${Errors}
      Push "serviço parado para a troca do executável"
      Call Log
      Return
    ${EndIf}
    IntOp $2 $2 + 1
    ${If} $2 >= 120
      Push "o serviço ${SERVICE} não parou em 30 segundos"
      Call Fail
    ${EndIf}
    Sleep 250
  ${Loop}
FunctionEnd

; Puts the new executable in place: written beside the old one first, so that an old one in
; use (a desktop process still running) stops the installation before anything is lost.
Function ReplaceExecutable
  SetOutPath $INSTDIR
  ClearErrors
  File "/oname=${EXE}.novo" "${VB_EXE}"
  ${If} ${Errors}
    Push "não foi possível gravar em $INSTDIR"
    Call Fail
  ${EndIf}
  Delete "$INSTDIR\${EXE}"
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    Delete "$INSTDIR\${EXE}.novo"
    Push "$INSTDIR\${EXE} está em uso: feche o ${PRODUCT} e tente de novo"
    Call Fail
  ${EndIf}
  ClearErrors
  Rename "$INSTDIR\${EXE}.novo" "$INSTDIR\${EXE}"
  ${If} ${Errors}
    Push "não foi possível renomear ${EXE}.novo em $INSTDIR"
    Call Fail
  ${EndIf}
FunctionEnd

Function RegisterUninstaller
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VB_VERSION_DOTS}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Velmarin"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${EXE}",0'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
FunctionEnd

Section "Velmarin Backup"
  ${If} $Update == 1
    Push "atualizando para ${VB_VERSAO} (build ${VB_BUILD}) em $INSTDIR"
  ${Else}
    Push "instalando ${VB_VERSAO} (build ${VB_BUILD}) em $INSTDIR"
  ${EndIf}
  Call Log
  Call StopService
  Call ReplaceExecutable
  Push "${EXE} gravado em $INSTDIR"
  Call Log
  Call RegisterUninstaller
  SetShellVarContext all
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}"
  Push "desinstalador registrado: $INSTDIR\${UNINSTALLER}"
  Call Log
  ; The service must run this executable, start automatically and be running.
  Push "ensure"
  Call RunCommand
  Pop $0
  ${If} $0 != "ok"
    Push "ensure falhou: $0"
    Call Fail
  ${EndIf}
  Push "ensure ok: serviço ${SERVICE} ativo"
  Call Log
  Push "instalação concluída"
  Call Log
SectionEnd

; The uninstaller removes the service and the program's files; the data folder (the store
; with the routines and the backups' history, the token, the logs) stays for a reinstall.
Section "Uninstall"
  Push "removendo ${PRODUCT} de $INSTDIR"
  Call un.Log
  Call un.ServiceExists
  Pop $0
  ${If} $0 == 1
    Push "uninstall"
    Call un.RunCommand
    Pop $0
    ${If} $0 != "ok"
      Push "remoção do serviço falhou: $0"
      Call un.Fail
    ${EndIf}
    Push "serviço ${SERVICE} removido"
    Call un.Log
  ${EndIf}
  Delete "$INSTDIR\${EXE}"
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    Push "$INSTDIR\${EXE} está em uso: feche o ${PRODUCT} e tente de novo"
    Call un.Fail
  ${EndIf}
  Delete "$INSTDIR\${UNINSTALLER}"
  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  RMDir "$INSTDIR"
  Push "desinstalação concluída; os dados ficam em $DataDir"
  Call un.Log
SectionEnd
