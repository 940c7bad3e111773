# Downloads: the resume cache and its store, compiled into wnet_core.
target_sources(wnet_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/download_db.cc
  ${CMAKE_CURRENT_LIST_DIR}/download_db_entry.cc
  ${CMAKE_CURRENT_LIST_DIR}/download_db_cache.cc
)
