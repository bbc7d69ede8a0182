add_project_test(engine_records_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/EngineRecordsTest.cpp
    LIBS dlengine_core download GTest::gtest_main)
add_project_test(engine_files_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/EngineFilesTest.cpp
    LIBS dlengine_core GTest::gtest_main)
if(TARGET sandbox AND TARGET testsupport)
    # A process of its own that a test can kill in the middle of a file.
    add_executable(engine_test_child ${CMAKE_CURRENT_LIST_DIR}/EngineTestChild.cpp)
    target_link_libraries(engine_test_child PRIVATE download)
    add_project_test(engine_download_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/EngineDownloadTest.cpp
        LIBS download sandbox testsupport ${CMAKE_DL_LIBS} GTest::gtest_main)
    add_dependencies(engine_download_test dlengine engine_test_child)
    add_project_test(engine_fault_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/EngineFaultTest.cpp
        LIBS download sandbox ${CMAKE_DL_LIBS} GTest::gtest_main)
    add_dependencies(engine_fault_test dlengine engine_test_child)
endif()
