# Downloads: records, items, jobs, files, the in-progress manager and the resource downloader,
# compiled into wnet_core.
target_sources(wnet_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/download_url_parameters.cc
  ${CMAKE_CURRENT_LIST_DIR}/download_interrupt_reasons.cc
  ${CMAKE_CURRENT_LIST_DIR}/download_create_info.cc
)
