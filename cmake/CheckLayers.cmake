# The layering check: every include of a file in a folder of the tree names a folder that
# the folder may stand on, as the table in DEPS at the tree's root says.
#
#   cmake -DSOURCE_DIR=<tree> -P CheckLayers.cmake
#
# An include "folder/..." names that folder; <QWidget> and <QtCore/...> name "qt". An
# include without a folder (a file beside the includer) or of a folder the tree does not
# have (a system or package header) is not looked at. Folders holding a CMakeCache.txt
# (build trees) and hidden ones are skipped. Fails, naming each wrong include, when any
# is found, or when a folder with sources has no line in the table.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
    message(FATAL_ERROR "CheckLayers.cmake: give -DSOURCE_DIR=<tree>")
endif()
if(NOT EXISTS "${SOURCE_DIR}/DEPS")
    message(FATAL_ERROR "CheckLayers.cmake: no DEPS table in ${SOURCE_DIR}")
endif()

# The table: allowed_<folder> lists what <folder> may include; declared lists the folders.
set(declared "")
file(STRINGS "${SOURCE_DIR}/DEPS" table_lines)
foreach(line IN LISTS table_lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
        continue()
    endif()
    if(NOT line MATCHES "^([A-Za-z0-9_.-]+):(.*)$")
        message(FATAL_ERROR "DEPS: a line is not \"folder: folders...\": ${line}")
    endif()
    set(folder "${CMAKE_MATCH_1}")
    string(STRIP "${CMAKE_MATCH_2}" allowed)
    separate_arguments(allowed UNIX_COMMAND "${allowed}")
    list(APPEND declared "${folder}")
    set(allowed_${folder} "${folder};${allowed}")
endforeach()

# The tree's folders, and the sources in each.
file(GLOB entries LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
set(folders "")
foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${SOURCE_DIR}/${entry}" AND NOT entry MATCHES "^\\."
       AND NOT EXISTS "${SOURCE_DIR}/${entry}/CMakeCache.txt")
        list(APPEND folders "${entry}")
    endif()
endforeach()

set(wrong "")
foreach(folder IN LISTS folders)
    file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${folder}/*.cpp"
         "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.c")
    if(NOT sources)
        continue()
    endif()
    list(SORT sources)
    if(NOT folder IN_LIST declared)
        list(APPEND wrong "${folder}/ has sources but no line in DEPS")
        continue()
    endif()
    foreach(source IN LISTS sources)
        file(STRINGS "${SOURCE_DIR}/${source}" includes ENCODING UTF-8
             REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
        foreach(include IN LISTS includes)
            if(include MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^/\"]+)/[^\"]*\"")
                set(target "${CMAKE_MATCH_1}")
                if(NOT target IN_LIST folders)
                    continue()
                endif()
            elseif(include MATCHES "^[ \t]*#[ \t]*include[ \t]*<(Q[A-Za-z0-9]*|Qt[A-Za-z0-9]+/)")
                set(target "qt")
            else()
                continue()
            endif()
            if(NOT target IN_LIST allowed_${folder})
                string(REGEX MATCH "[<\"][^>\"]*[>\"]" named "${include}")
                list(APPEND wrong "${source} includes ${named}: ${folder}/ may not stand on ${target}")
            endif()
        endforeach()
    endforeach()
endforeach()

if(wrong)
    list(LENGTH wrong count)
    list(JOIN wrong "\n  " listed)
    message(FATAL_ERROR "layering: ${count} wrong include(s):\n  ${listed}\n"
                        "(the table of who may stand on whom is DEPS at the tree's root)")
endif()
message(STATUS "layering: every include keeps to DEPS")
