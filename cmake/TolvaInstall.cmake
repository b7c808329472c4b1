# Install layout: everything that finds each other at run time lives in one folder,
# <libdir>/tolva: the module, libTolva_Log.so, COMSupport.so, the description file and
# PlugIns/. libTolva_Log.so defaults both of its directories to its own folder, and the module
# finds libTolva_Log.so and COMSupport.so beside itself through RUNPATH $ORIGIN.
set(TOLVA_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/tolva)

install(TARGETS Tolva_MultiStreamConverter LIBRARY DESTINATION ${TOLVA_INSTALL_MODULEDIR})
set_target_properties(tolva_headers PROPERTIES EXPORT_NAME headers)
set_target_properties(Tolva_Log PROPERTIES EXPORT_NAME Log)
install(TARGETS tolva_headers EXPORT TolvaTargets)
install(TARGETS Tolva_Log EXPORT TolvaTargets LIBRARY DESTINATION ${TOLVA_INSTALL_MODULEDIR})
set_target_properties(Tolva_Log PROPERTIES INSTALL_RPATH "\$ORIGIN")
# The contract in include/tolva/, our FFmpeg plug-in family's conventions in include/tolva/ffmpeg/.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tolva DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.h")
if(TARGET COMSupport)
    install(TARGETS COMSupport LIBRARY DESTINATION ${TOLVA_INSTALL_MODULEDIR})
endif()

# The host kit: static, position-independent libraries in <libdir>, exported as Tolva::text,
# Tolva::kit, Tolva::sample, Tolva::sources and Tolva::segments (whose FFmpeg TolvaConfig
# finds again).
set(TOLVA_KIT_TARGETS tolva_text tolva_kit tolva_sample tolva_sources tolva_segments)
foreach(target IN LISTS TOLVA_KIT_TARGETS)
    string(REGEX REPLACE "^tolva_" "" name ${target})
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
endforeach()
install(TARGETS ${TOLVA_KIT_TARGETS} EXPORT TolvaTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# tolva-convert, finding libTolva_Log.so and the module in <libdir>/tolva.
file(RELATIVE_PATH _tolva_bin_to_modules ${CMAKE_INSTALL_FULL_BINDIR}
    ${CMAKE_INSTALL_PREFIX}/${TOLVA_INSTALL_MODULEDIR})
set_target_properties(tolva-convert PROPERTIES INSTALL_RPATH "\$ORIGIN/${_tolva_bin_to_modules}")
install(TARGETS tolva-convert RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set_target_properties(tolva-web PROPERTIES INSTALL_RPATH "\$ORIGIN/${_tolva_bin_to_modules}")
install(TARGETS tolva-web RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

include(CMakePackageConfigHelpers)
set(TOLVA_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tolva)
install(EXPORT TolvaTargets NAMESPACE Tolva:: DESTINATION ${TOLVA_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TolvaConfig.cmake.in
    ${CMAKE_BINARY_DIR}/TolvaConfig.cmake
    INSTALL_DESTINATION ${TOLVA_CMAKEDIR}
    PATH_VARS TOLVA_INSTALL_MODULEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/TolvaConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/TolvaConfig.cmake ${CMAKE_BINARY_DIR}/TolvaConfigVersion.cmake
    DESTINATION ${TOLVA_CMAKEDIR})

foreach(package tolva tolva-kit tolva-sample tolva-sources tolva-segments)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${package}.pc.in ${CMAKE_BINARY_DIR}/${package}.pc
        @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/${package}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# Documentation in <datarootdir>/doc/tolva, in the tree's own layout so the READMEs' relative
# references hold, with the examples as projects to build against this installation and the
# Slurm scripts that their README runs.
set(TOLVA_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tolva)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${TOLVA_INSTALL_DOCDIR})
foreach(folder kit tools/tolva-convert plugins_ffmpeg sources tolva_log)
    install(FILES ${PROJECT_SOURCE_DIR}/${folder}/README.md
        DESTINATION ${TOLVA_INSTALL_DOCDIR}/${folder})
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples ${PROJECT_SOURCE_DIR}/slurm
    DESTINATION ${TOLVA_INSTALL_DOCDIR} USE_SOURCE_PERMISSIONS)
