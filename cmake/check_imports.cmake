# cmake -DOBJDUMP=... -DPROGRAM=X.exe -P check_imports.cmake
# Fails when the program imports a DLL that is not part of Windows itself. wine brings DLLs of its
# own (zlib1.dll, for one), so a program that runs under wine may still not start on Windows.
cmake_minimum_required(VERSION 3.25)
set(system_dlls
  advapi32 bcrypt comctl32 comdlg32 crypt32 dbghelp gdi32 imm32 iphlpapi kernel32 msvcrt ncrypt
  normaliz ntdll ole32 oleaut32 rpcrt4 secur32 setupapi shell32 shlwapi urlmon user32 userenv uxtheme
  version winhttp wininet winmm ws2_32 wsock32)
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" names "${dump}")
set(foreign "")
foreach(line ${names})
  string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
  string(TOLOWER "${dll}" lower)
  string(REGEX REPLACE "\\.dll$" "" stem "${lower}")
  if(NOT stem IN_LIST system_dlls AND NOT stem MATCHES "^api-ms-win-")
    list(APPEND foreign ${dll})
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "${PROGRAM} imports DLLs that are not Windows' own: ${foreign}")
endif()
