# File transfer: what downloads and uploads share, compiled into wnet_core.
target_sources(wnet_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/file_xfer_client.cc
  ${CMAKE_CURRENT_LIST_DIR}/download_stream_handle.cc
  ${CMAKE_CURRENT_LIST_DIR}/transfer_factories.cc
  ${CMAKE_CURRENT_LIST_DIR}/xfer_buffer_pool.cc
)
