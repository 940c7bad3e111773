# The commuter transfer engine, compiled into wnet_core.
target_sources(wnet_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/commuter_file.cc
  ${CMAKE_CURRENT_LIST_DIR}/commuter_support.cc
  ${CMAKE_CURRENT_LIST_DIR}/commuter_thread.cc
  ${CMAKE_CURRENT_LIST_DIR}/commuter_assistant.cc
  ${CMAKE_CURRENT_LIST_DIR}/commuter_context.cc
  ${CMAKE_CURRENT_LIST_DIR}/commuter_response_head.cc
  ${CMAKE_CURRENT_LIST_DIR}/commuter_handle.cc
  ${CMAKE_CURRENT_LIST_DIR}/commuter_session.cc
  ${CMAKE_CURRENT_LIST_DIR}/commuter_resume.cc
  ${CMAKE_CURRENT_LIST_DIR}/commuter_engine.cc
  ${CMAKE_CURRENT_LIST_DIR}/commuter_cycle.cc
  ${CMAKE_CURRENT_LIST_DIR}/commuter_completion.cc
)
