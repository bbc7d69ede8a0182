# The course service the user names (--service, COURSEDL_SERVICE).
add_project_test(course_service_host_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServiceHostTest.cpp
    LIBS course GTest::gtest_main)
