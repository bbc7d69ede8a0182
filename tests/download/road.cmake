# The whole road through the real window, workers, engine and course sandbox.
add_project_test(download_road_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/RoadTest.cpp
    LIBS guitestbase sandbox)
if(TARGET dlengine)
    add_dependencies(download_road_test dlengine)
endif()

# The road again after the program was killed in the middle of a course: the real
# window in a process of its own (road-window-driver), killed and started anew.
add_executable(road-window-driver ${CMAKE_CURRENT_LIST_DIR}/WindowDriver.cpp)
target_link_libraries(road-window-driver PRIVATE appcore)
add_project_test(download_restart_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/RestartRoadTest.cpp
    LIBS sandbox GTest::gtest_main)
add_dependencies(download_restart_test road-window-driver)
if(TARGET dlengine)
    add_dependencies(download_restart_test dlengine)
endif()
target_compile_definitions(download_restart_test PRIVATE
    ROAD_WINDOW_DRIVER="$<TARGET_FILE:road-window-driver>")
