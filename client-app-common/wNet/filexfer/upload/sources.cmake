# File transfer, uploads: compiled into wnet_core.
target_sources(wnet_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/async_data_stream.cc
  ${CMAKE_CURRENT_LIST_DIR}/multipart_upload_job.cc
  ${CMAKE_CURRENT_LIST_DIR}/resource_uploader.cc
  ${CMAKE_CURRENT_LIST_DIR}/simple_upload_job.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_db_cache.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_db_entry.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_db_rows.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_digest.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_factory.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_file.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_item_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_job_factory.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_key.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_protocol.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_requests.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_tasks.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_transfer.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_url_parameters.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_worker.cc
)
