# Included by the build tree's ctest file: ctest hands out the end-to-end tests' lanes from wine-lanes.json beside this file.
set(CTEST_RESOURCE_SPEC_FILE "${CMAKE_CURRENT_LIST_DIR}/wine-lanes.json")
