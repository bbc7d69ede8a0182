# The install layout (GNUInstallDirs): programs in ${CMAKE_INSTALL_BINDIR}, the engine
# library in a folder of its own, ${CMAKE_INSTALL_LIBDIR}/coursedl, which the programs
# find through their run path and the engine loader through the same relative path.
include(GNUInstallDirs)

# The name of the desktop entry and the AppStream component.
set(COURSEDL_APP_ID "cn.coursedl.coursedl")

set(COURSEDL_ENGINE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/coursedl)
# The engine's folder seen from the programs' folder, e.g. ../lib/x86_64-linux-gnu/coursedl.
file(RELATIVE_PATH COURSEDL_ENGINE_DIR_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_LIBDIR}/coursedl)

# The message catalogs of coursedl-cli (share/locale) seen from the programs' folder, e.g.
# ../share/locale: the same place in the build tree (po/) as installed.
file(RELATIVE_PATH COURSEDL_LOCALE_DIR_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_LOCALEDIR})

# coursedl_install_program(TARGET): installs the program into the programs' folder with a
# run path to the installed engine, and builds the engine with it. The package takes
# every installed program, so this one call also puts it into the Debian package.
function(coursedl_install_program target)
    set_target_properties(${target} PROPERTIES
        INSTALL_RPATH "\$ORIGIN/${COURSEDL_ENGINE_DIR_FROM_BINDIR}")
    # Loaded with dlopen at the first engine call, so only a build order, no link.
    add_dependencies(${target} dlengine)
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
