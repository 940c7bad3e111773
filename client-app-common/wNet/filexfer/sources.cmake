# File transfer: what downloads and uploads share, compiled into wnet_core.
target_sources(wnet_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/file_transfer_manager_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/file_transfer_manager_results.cc
  ${CMAKE_CURRENT_LIST_DIR}/in_progress_file_transfer_manager.cc
  ${CMAKE_CURRENT_LIST_DIR}/xfer_pending_request_mgr.cc
  ${CMAKE_CURRENT_LIST_DIR}/download_stream_handle.cc
  ${CMAKE_CURRENT_LIST_DIR}/xfer_buffer_pool.cc
  ${CMAKE_CURRENT_LIST_DIR}/xfer_tasks.cc
  ${CMAKE_CURRENT_LIST_DIR}/content_range.cc
)
