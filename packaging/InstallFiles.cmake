# Runs at install time, when the prefix is known.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

foreach(entry "vorntelsrv.desktop=share/applications" "vorntelsrv.service=share/vorntelsrv")
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 destination)
  file(READ "${VORN_PACKAGING_DIR}/${name}" text)
  string(REPLACE "/opt/vorntelsrv" "${CMAKE_INSTALL_PREFIX}" text "${text}")
  message(STATUS "Installing: ${root}/${destination}/${name}")
  file(WRITE "${root}/${destination}/${name}" "${text}")
endforeach()

# The sysop's settings are never overwritten. A first install serves the demo
# BBS on the Telnet port, with no console windows.
set(settings "${root}/VornTelSrv.INI")
if(EXISTS "${settings}")
  message(STATUS "Keeping: ${settings}")
else()
  message(STATUS "Installing: ${settings}")
  file(WRITE "${settings}"
       "[config]\r\nport=23\r\nmaxconn=255\r\nvisibility=2\r\nworkingdir=\r\ncommandline=demo-bbs %N %H\r\n")
endif()

# Port 23 for the desktop copy too: a root install gives the program the one
# capability that opening it takes, as the service's unit does through
# systemd. Its BBS processes do not get it. Said either way, so that whoever
# installs knows.
set(program "${root}/VornTelSrv")
set(capability "cap_net_bind_service")
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(VORN_SETCAP setcap PATHS /usr/sbin /sbin NO_CACHE)
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "Not giving ${program} ${capability}: a staged install (DESTDIR); "
                 "the package that ships it must set it")
elseif(NOT uid STREQUAL "0")
  message(STATUS "Not giving ${program} ${capability}: not installing as root; "
                 "ports below 1024 need one of the ways in the README (Installing)")
elseif(NOT VORN_SETCAP)
  message(STATUS "Not giving ${program} ${capability}: no setcap (Debian package libcap2-bin)")
else()
  execute_process(COMMAND "${VORN_SETCAP}" "${capability}=+ep" "${program}"
                  RESULT_VARIABLE failed ERROR_VARIABLE error ERROR_STRIP_TRAILING_WHITESPACE)
  if(failed)
    message(WARNING "Could not give ${program} ${capability}: ${error}")
  else()
    message(STATUS "Gave ${program} ${capability}: whoever runs it can open port 23 "
                   "(undo: setcap -r ${program})")
  endif()
endif()
