# The loader's places: an engine that lies only in the installed engine folder, at the
# same place relative to bin/ as it will be installed, and one beside the program that
# cannot be loaded.
add_library(download_test_engine_installed SHARED ${CMAKE_CURRENT_LIST_DIR}/TestEngine.cpp)
set_target_properties(download_test_engine_installed PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/${COURSEDL_ENGINE_DIR_FROM_BINDIR})
add_library(download_test_engine_unloadable SHARED
    ${CMAKE_CURRENT_LIST_DIR}/UnloadableEngine.cpp)

add_project_test(download_engine_places_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/EnginePlacesTest.cpp
    LIBS download GTest::gtest_main)
add_dependencies(download_engine_places_test download_test_engine_installed
                 download_test_engine_unloadable)
