# Install rules beyond the targets and the CMake package: the pkg-config
# files, the man pages and the demo's desktop entry.  The Debian packages
# (scripts/package, packaging/debian) are made of what these put in place.

# pkg-config files for both libraries.  They are written at install time, so
# that `cmake --install --prefix DIR` gets a prefix of DIR, not the one the
# build was configured with.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(PICMETA_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(PICMETA_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
# Kept for the second, install-time substitution.
set(PICMETA_PC_PREFIX "@PICMETA_PC_PREFIX@")
set(PICMETA_PC_RPATH "@PICMETA_PC_RPATH@")
# A program linked through the .pc files finds the libraries at run time
# without LD_LIBRARY_PATH: outside the folders the linker and the loader
# search anyway, Libs carries -Wl,-rpath,${libdir}.
set(pc_system_dirs ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES}
  ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} /usr/lib /lib)
list(REMOVE_DUPLICATES pc_system_dirs)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(pc_destination "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(pc_destination "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
foreach(pc pixmark picmeta)
  set(template ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${pc}.pc.in)
  configure_file(packaging/pkgconfig/${pc}.pc.in ${template} @ONLY)
  install(CODE "
    set(PICMETA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(pc_libdir \"${CMAKE_INSTALL_LIBDIR}\")
    if(NOT IS_ABSOLUTE \"\${pc_libdir}\")
      set(pc_libdir \"\${CMAKE_INSTALL_PREFIX}/\${pc_libdir}\")
    endif()
    get_filename_component(pc_libdir \"\${pc_libdir}\" ABSOLUTE)
    set(pc_system_dirs \"${pc_system_dirs}\")
    set(PICMETA_PC_RPATH \"-Wl,-rpath,\\\${libdir} \")
    list(FIND pc_system_dirs \"\${pc_libdir}\" pc_system)
    if(NOT pc_system EQUAL -1)
      set(PICMETA_PC_RPATH \"\")
    endif()
    configure_file(\"${template}\" \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${pc}.pc\" @ONLY)
    file(INSTALL DESTINATION \"${pc_destination}\" TYPE FILE
      FILES \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${pc}.pc\")"
    COMPONENT development)
endforeach()

# Man pages, written in scdoc: AUTO builds them when scdoc is found, ON
# insists (the Debian packages do).
set(PICMETA_MANPAGES AUTO CACHE STRING "Build and install the man pages (scdoc): AUTO, ON or OFF")
set_property(CACHE PICMETA_MANPAGES PROPERTY STRINGS AUTO ON OFF)
set(man_pages)
if(PICMETA_TOOLS)
  list(APPEND man_pages picmeta.1 picmeta-read.1)
endif()
if(PICMETA_DEMO)
  list(APPEND man_pages TPicMetademo.1)
endif()
if(man_pages AND NOT PICMETA_MANPAGES STREQUAL "OFF")
  find_program(SCDOC_EXECUTABLE scdoc)
  if(NOT SCDOC_EXECUTABLE AND PICMETA_MANPAGES STREQUAL "ON")
    message(FATAL_ERROR "PICMETA_MANPAGES is ON but scdoc was not found (Debian: apt-get install scdoc)")
  elseif(NOT SCDOC_EXECUTABLE)
    message(STATUS "scdoc not found: the man pages are not built")
  else()
    set(man_outputs)
    foreach(page IN LISTS man_pages)
      set(source ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.scd)
      set(output ${CMAKE_CURRENT_BINARY_DIR}/man/${page})
      # The version comes in through configure_file; the date is taken from
      # SOURCE_DATE_EPOCH when set (package builds), so they are reproducible.
      configure_file(packaging/man/${page}.scd ${source} @ONLY)
      add_custom_command(OUTPUT ${output}
        COMMAND sh -c "\"$0\" < \"$1\" > \"$2\"" ${SCDOC_EXECUTABLE} ${source} ${output}
        DEPENDS ${source}
        COMMENT "Writing the man page ${page}"
        VERBATIM)
      list(APPEND man_outputs ${output})
    endforeach()
    add_custom_target(picmeta_manpages ALL DEPENDS ${man_outputs})
    install(FILES ${man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  endif()
endif()

if(PICMETA_DEMO)
  install(FILES packaging/picmeta-demo.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT runtime)
endif()
