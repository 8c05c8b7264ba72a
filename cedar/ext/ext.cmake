# Cedar extension types (decimal, ipaddr, datetime, duration) as plain value logic with no
# dependency on the evaluator. Included from cedar/CMakeLists.txt.
get_filename_component(QV_CEDAR_EXT_ROOT "${CMAKE_CURRENT_LIST_DIR}/../.." REALPATH)

add_library(qv_cedar_ext STATIC
  ${CMAKE_CURRENT_LIST_DIR}/datetime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decimal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ipaddr.cpp)
# The repository root, so that includes read "cedar/ext/decimal.h".
target_include_directories(qv_cedar_ext PUBLIC ${QV_CEDAR_EXT_ROOT})

file(GLOB QV_CEDAR_EXT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/*_test.cpp)
qv_add_gtest(cedar_ext_test SOURCES ${QV_CEDAR_EXT_TESTS} LIBS qv_cedar_ext)
