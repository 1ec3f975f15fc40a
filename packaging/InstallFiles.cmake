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
