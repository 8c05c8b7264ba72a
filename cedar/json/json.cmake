# Cedar's JSON formats: schema, entities and context. Included from cedar/CMakeLists.txt
# after qv_cedar exists.
add_library(qv_cedar_json STATIC
  ${CMAKE_CURRENT_LIST_DIR}/entity_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schema.cpp)
target_link_libraries(qv_cedar_json PUBLIC qv_cedar Boost::headers)
target_compile_definitions(qv_cedar_json PUBLIC BOOST_JSON_NO_LIB BOOST_CONTAINER_NO_LIB)
# Boost.JSON is compiled once, in qv_base.
target_link_libraries(qv_cedar_json PUBLIC qv_base)

file(GLOB QV_CEDAR_JSON_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/*_test.cpp)
if(QV_CEDAR_JSON_TESTS)
  qv_add_gtest(cedar_json_test SOURCES ${QV_CEDAR_JSON_TESTS} LIBS qv_cedar_json LABELS cedar)
endif()
