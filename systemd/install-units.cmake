# Run at install time (cmake --install, and CPack's staging), when the
# prefix is known: writes the units with the installed keepgen's path, for
# the system manager and for users' own managers.
set(units "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd")
set(binary "${CMAKE_INSTALL_PREFIX}/${KEEPGEN_BINDIR}/keepgen")
foreach(manager system user)
  file(MAKE_DIRECTORY "${units}/${manager}")
  file(READ "${KEEPGEN_UNITS}/keepgen@.service.in" service)
  string(REPLACE "@KEEPGEN_BINARY@" "${binary}" service "${service}")
  file(WRITE "${units}/${manager}/keepgen@.service" "${service}")
  file(COPY "${KEEPGEN_UNITS}/keepgen@.path" "${KEEPGEN_UNITS}/keepgen@.timer" DESTINATION "${units}/${manager}")
  message(STATUS "Installing: ${units}/${manager}/keepgen@.{service,path,timer}")
endforeach()
