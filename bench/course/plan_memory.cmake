# What a course plan reply costs the lesson worker: a large course, and hostile replies.
add_executable(bench_plan_memory ${CMAKE_CURRENT_LIST_DIR}/BenchPlanMemory.cpp)
target_link_libraries(bench_plan_memory PRIVATE benchsupport course core text)
add_dependencies(bench_plan_memory course-sandbox)
