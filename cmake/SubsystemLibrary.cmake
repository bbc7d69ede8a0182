# add_subsystem_library(NAME [EXCLUDE file.cpp ...] LIBS ...): the one way a folder of the
# tree declares its library: a static library of every .cpp file in the calling folder
# but main.cpp (a folder's program) and the EXCLUDEd files, or an interface library while
# the folder has none. Set CMAKE_AUTOMOC and the like before the call where needed.
function(add_subsystem_library name)
    cmake_parse_arguments(L "" "" "LIBS;EXCLUDE" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    foreach(excluded ${L_EXCLUDE})
        list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
    endforeach()
    if(sources)
        add_library(${name} STATIC ${sources})
        target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(${name} PUBLIC ${L_LIBS})
    else()
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
        target_link_libraries(${name} INTERFACE ${L_LIBS})
    endif()
endfunction()
