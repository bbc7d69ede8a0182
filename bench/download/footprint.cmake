# The program's peak memory while it downloads a 1 GiB file and its CPU use while it
# only polls the engine. Argument: the file size in MiB (default 1024).
add_executable(bench_download_footprint ${CMAKE_CURRENT_LIST_DIR}/BenchDownloadFootprint.cpp)
target_link_libraries(bench_download_footprint PRIVATE appcore sandbox)
if(TARGET dlengine)
    add_dependencies(bench_download_footprint dlengine)
endif()

# A course's videos one after another through the window's download controller and
# through aria2c -j1 -i LIST; prints the median times, their ratio and the idle time
# between files. Arguments: large|small|both, runs.
add_executable(bench_queue ${CMAKE_CURRENT_LIST_DIR}/BenchQueue.cpp)
target_link_libraries(bench_queue PRIVATE appcore benchsupport)
add_dependencies(bench_queue dlengine course-sandbox)
