# At install time (install(CODE) in install.cmake): QuorlynCap.pc with the installation's prefix,
# absolute and normalised. In: QCAP_PC_TEMPLATE (the file with all but the prefix filled in),
# QCAP_PC_DIR (its folder under the prefix).
cmake_path(SET QCAP_PC_PREFIX NORMALIZE "${CMAKE_INSTALL_PREFIX}")
if(QCAP_PC_PREFIX MATCHES "./$")
  string(REGEX REPLACE "/$" "" QCAP_PC_PREFIX "${QCAP_PC_PREFIX}")
endif()
set(qcap_pc "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${QCAP_PC_DIR}/QuorlynCap.pc")
message(STATUS "Installing: ${qcap_pc}")
configure_file("${QCAP_PC_TEMPLATE}" "${qcap_pc}" @ONLY)
file(CHMOD "${qcap_pc}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
