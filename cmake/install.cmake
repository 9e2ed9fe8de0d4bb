# Installation rules, by component:
#   Runtime      libkbt.so.0 and libkbtplatform.so.0
#   Development  the headers, the .so links, kbt.pc, the CMake package
#   Tools        kbtctl, kbt-simd, their manual pages, kbtctl's completion, the
#                capture files' dissector
# Headers: what applications include and nothing else. kbt.h goes to
# <includedir> itself (its name is the library's own), the poll service it
# includes and that header's export macro to <includedir>/kbt (kbt/fdpoll.h,
# kbt/krp_api.h), so generic names never reach a consumer's include path:
# kbt.pc's Cflags name only <includedir>. The other platform headers
# (pipeq.h, kfile.h, kdlt.h, krtimer.h) are the platform's interface to the
# library, not the application's, and are not installed.
include(CMakePackageConfigHelpers)
set(KBT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kbt)

install(TARGETS kbt kbtplatform EXPORT kbtTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
          NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
install(FILES include/kbt.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
install(FILES include/kbt/fdpoll.h include/kbt/krp_api.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kbt COMPONENT Development)
install(EXPORT kbtTargets NAMESPACE kbt:: DESTINATION ${KBT_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(cmake/kbtConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/kbtConfig.cmake
  INSTALL_DESTINATION ${KBT_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kbtConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kbtConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/kbtConfigVersion.cmake
        DESTINATION ${KBT_CMAKE_DIR} COMPONENT Development)

# kbt.pc names absolute paths under the prefix in force when installing:
# the configured one, or the one of `cmake --install --prefix`. It is
# written at install time for that reason.
foreach(_kbt_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_kbt_dir}}")
    set(KBT_PC_${_kbt_dir} "${CMAKE_INSTALL_${_kbt_dir}}")
  else()
    set(KBT_PC_${_kbt_dir} "\${prefix}/${CMAKE_INSTALL_${_kbt_dir}}")
  endif()
endforeach()
set(KBT_PC_PREFIX "@KBT_PC_PREFIX@")
configure_file(cmake/kbt.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kbt.pc.in @ONLY)
install(CODE "
  file(READ \"${CMAKE_CURRENT_BINARY_DIR}/kbt.pc.in\" _kbt_pc)
  string(REPLACE \"@KBT_PC_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" _kbt_pc \"\${_kbt_pc}\")
  file(WRITE \"${CMAKE_CURRENT_BINARY_DIR}/kbt-install.pc\" \"\${_kbt_pc}\")
  " COMPONENT Development)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kbt-install.pc RENAME kbt.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

install(TARGETS kbtctl kbt-simd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
install(FILES tools/completion/kbtctl
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT Tools)
# The dissector of capture files (docs/capture.md), for tshark -X
# lua_script: or Wireshark's Lua plugin folder.
install(FILES tools/capture/kbt.lua
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kbt/wireshark COMPONENT Tools)

# The manual pages are written in scdoc (docs/man/*.scd) and converted by
# the build.
find_program(KBT_SCDOC scdoc)
if(KBT_SCDOC)
  set(_kbt_pages)
  foreach(_kbt_page kbtctl.1 kbt-simd.1)
    add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/man/${_kbt_page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
      COMMAND ${KBT_SCDOC} < ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${_kbt_page}.scd
              > ${CMAKE_CURRENT_BINARY_DIR}/man/${_kbt_page}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${_kbt_page}.scd
      VERBATIM)
    list(APPEND _kbt_pages ${CMAKE_CURRENT_BINARY_DIR}/man/${_kbt_page})
  endforeach()
  add_custom_target(kbt-man ALL DEPENDS ${_kbt_pages})
  install(FILES ${_kbt_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tools)
else()
  message(WARNING "scdoc not found: the manual pages of kbtctl and kbt-simd are not built "
                  "(scripts/setup.sh installs it)")
endif()
