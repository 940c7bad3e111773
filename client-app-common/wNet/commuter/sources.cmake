# The commuter transfer engine, compiled into wnet_core.
target_sources(wnet_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/commuter_face.cc
  ${CMAKE_CURRENT_LIST_DIR}/commuter_file.cc
  ${CMAKE_CURRENT_LIST_DIR}/commuter_support.cc
)
