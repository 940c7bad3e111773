# File transfer, uploads: compiled into wnet_core.
target_sources(wnet_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/async_data_stream.cc
  ${CMAKE_CURRENT_LIST_DIR}/resource_uploader.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_digest.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_factory.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_file.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_protocol.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_requests.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_tasks.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_transfer.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_url_parameters.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_worker.cc
)
