# Installs one configuration file as Debian treats a conffile (run by `cmake --install`, see
# install.cmake). A first install puts the sample in place. When the file is already there, it
# is the site's: it stays as it is, content, owner and mode, and the sample goes beside it as
# <name>.dist, where the integrator compares the two after an update.
#   station_conf_source  the sample in the source tree
#   station_conf_dir     the board folder (absolute; file(INSTALL) puts it below $ENV{DESTDIR})
#   station_conf_mode    file(INSTALL) PERMISSIONS words
get_filename_component(station_conf_name "${station_conf_source}" NAME)
set(station_conf_installed "$ENV{DESTDIR}${station_conf_dir}/${station_conf_name}")
if(NOT EXISTS "${station_conf_installed}" AND NOT IS_SYMLINK "${station_conf_installed}")
  file(INSTALL "${station_conf_source}" DESTINATION "${station_conf_dir}" PERMISSIONS ${station_conf_mode})
else()
  message(STATUS "Kept: ${station_conf_installed} (the site's; the sample is beside it as ${station_conf_name}.dist)")
  file(INSTALL "${station_conf_source}" DESTINATION "${station_conf_dir}" RENAME "${station_conf_name}.dist"
       PERMISSIONS ${station_conf_mode})
endif()
