# Downloads: the resume cache, its store and the transfer database; the upload resume store, compiled into wnet_core.
target_sources(wnet_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/download_db.cc
  ${CMAKE_CURRENT_LIST_DIR}/download_db_entry.cc
  ${CMAKE_CURRENT_LIST_DIR}/download_db_cache.cc
  ${CMAKE_CURRENT_LIST_DIR}/download_db_rows.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_db.cc
  ${CMAKE_CURRENT_LIST_DIR}/xfer_db.cc
  ${CMAKE_CURRENT_LIST_DIR}/xfer_db_format.cc
)
