# What `cmake --install` lays out for the board (DESTDIR=... for a staging tree):
#   <prefix>/bin/        secc, Pellmar, Dunvik, network, Rostell, Kelmby
#   /ubi/conf/...        the sample configuration each program reads at its fixed path
#   /ubi/local/apps/...  Pellmar's default copy of userCnf.json; the folders of the platform's
#                        scripts that secc and network run (plc_check.sh, S40network)
#   /etc/dbus-1/system.d the D-Bus policy of the station's names
# Configuration files (everything from config/) are the site's once installed: a second install
# keeps each one that exists and puts the sample beside it as <name>.dist.
# The board paths are absolute: the programs find them below STATION_ROOT, "/" on the board.
# The platform's own scripts and tools (plctool, plc_check.sh, S40network, S84Reset4G.sh,
# udhcpc, the modem's driver) are not part of this system and are not installed.
include(GNUInstallDirs)

set(station_programs secc Pellmar Dunvik network Rostell Kelmby)
set(station_installed)
foreach(program ${station_programs})
  if(TARGET ${program})
    list(APPEND station_installed ${program})
  endif()
endforeach()
if(station_installed)
  install(TARGETS ${station_installed} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(station_config ${CMAKE_SOURCE_DIR}/config)
# Files that hold keys or passphrases are readable by their owner only.
set(station_private OWNER_READ OWNER_WRITE)
set(station_public OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# A configuration file is the site's once installed: a later install keeps it (content, owner
# and mode) and puts the sample beside it as <name>.dist (install_conffile.cmake).
function(station_install_conf source dir)
  if(NOT EXISTS ${source})
    return()
  endif()
  install(CODE "set(station_conf_source \"${source}\")
set(station_conf_dir \"${dir}\")
set(station_conf_mode ${ARGN})
include(\"${CMAKE_SOURCE_DIR}/cmake/install_conffile.cmake\")")
endfunction()
station_install_conf(${station_config}/secc.ini /ubi/conf/secc ${station_private})
station_install_conf(${station_config}/userCnf.json /ubi/local/apps/pellmar ${station_private})
station_install_conf(${station_config}/modbus.json /ubi/conf/modbus ${station_public})
station_install_conf(${station_config}/Dunvik/config.ini /ubi/conf/ocpp ${station_private})
station_install_conf(${station_config}/network/network.xml /ubi/conf/network ${station_private})
station_install_conf(${station_config}/network/network.conf /ubi/conf/network ${station_private})
station_install_conf(${station_config}/dbus/station.conf /etc/dbus-1/system.d ${station_public})
install(DIRECTORY DESTINATION /ubi/local/apps/secc)
install(DIRECTORY DESTINATION /ubi/local/apps/network)

if(STATION_TESTS AND NOT STATION_FUZZ)
  # Installs into a temporary DESTDIR and compares the tree with the layout above.
  add_test(NAME install_tree
           COMMAND ${CMAKE_SOURCE_DIR}/tests/install/install_tree_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(install_tree PROPERTIES LABELS "install;unit" TIMEOUT 120)
endif()
