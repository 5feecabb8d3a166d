# cmake -DBUILD_DIR=... -DSTAGE=... -DPREFIX=... -P install_test.cmake
file(REMOVE_RECURSE "${STAGE}")
set(ENV{DESTDIR} "${STAGE}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}\n${err}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${STAGE}" "${STAGE}/*")
list(SORT installed)
string(REPLACE ";" "\n  " listing "${installed}")
message(STATUS "installed files:\n  ${listing}")

set(bin "${STAGE}${PREFIX}/sbin/kelbosvc")
set(unit "${STAGE}${PREFIX}/lib/systemd/system/kelbosvc.service")
foreach(f "${bin}" "${unit}")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "missing from the install: ${f}")
  endif()
endforeach()
execute_process(COMMAND "${bin}" version RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^kelbosvc [^ ]+ \\([^)]*\\)\n$")
  message(FATAL_ERROR "the installed kelbosvc does not run: ${rc} ${out}")
endif()

file(READ "${unit}" text)
foreach(line
    "ExecStart=${PREFIX}/sbin/kelbosvc"
    "Restart=on-failure"
    "LimitNOFILE=4096"
    "TasksMax=1536"
    "MemoryHigh=192M"
    "MemoryMax=256M"
    "CapabilityBoundingSet=CAP_NET_ADMIN"
    "NoNewPrivileges=yes"
    "ProtectSystem=strict"
    "ProtectHome=yes"
    "PrivateTmp=yes"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK"
    "DeviceAllow=/dev/net/tun rw"
    "StateDirectory=kelbo"
    "StateDirectoryMode=0700"
    "LogsDirectory=kelbo"
    "LogsDirectoryMode=0755"
    "RuntimeDirectory=kelbo"
    "RuntimeDirectoryMode=0755")
  string(FIND "${text}" "\n${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the unit lacks the line: ${line}")
  endif()
endforeach()

find_program(SYSTEMD_ANALYZE systemd-analyze)
if(SYSTEMD_ANALYZE)
  # The check wants the program where ExecStart names it: point a copy at the staged one.
  set(check "${STAGE}/verify/kelbosvc.service")
  string(REGEX REPLACE "\nExecStart=[^\n]*" "\nExecStart=${bin}" staged "${text}")
  file(WRITE "${check}" "${staged}")
  execute_process(COMMAND ${SYSTEMD_ANALYZE} verify --man=no "${check}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "systemd-analyze verify failed:\n${out}\n${err}")
  endif()
  execute_process(COMMAND ${SYSTEMD_ANALYZE} security --offline=yes --threshold=30 "${check}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCH "Overall exposure level for [^\n]*" exposure "${out}")
  message(STATUS "${exposure}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the unit is exposed above 3.0:\n${out}\n${err}")
  endif()
endif()
file(REMOVE_RECURSE "${STAGE}")
