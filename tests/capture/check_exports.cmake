# Fails unless the library defines exactly the 27 functions of the C interface as dynamic symbols.
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(LENGTH names count)
set(expected
  RaltoUwp_CreateFactory RaltoUwp_ReleaseFactory RaltoUwp_Factory_GetD3DDevice RaltoUwp_Factory_GetD3DContext
  RaltoUwp_Factory_CreateItemForWindow RaltoUwp_Factory_CreateItemForMonitor RaltoUwp_Factory_CreateFrame
  RaltoUwp_Factory_ReleaseItem RaltoUwp_Item_IsCursorCaptureEnabled RaltoUwp_Item_HasD3DErrors
  RaltoUwp_Item_HasNextFrame RaltoUwp_Item_WaitForNextFrame RaltoUwp_Item_GetNextFrame RaltoUwp_Item_ReleaseNextFrame
  RaltoUwp_Item_SetHighFpsMode RaltoUwp_Frame_GetWidth RaltoUwp_Frame_GetHeight RaltoUwp_Frame_GetSize
  RaltoUwp_Frame_GetPitch RaltoUwp_Frame_GetRect RaltoUwp_Frame_GetRgn RaltoUwp_Frame_GetData
  RaltoUwp_Frame_GetTexture2D RaltoUwp_Frame_GetFlag RaltoUwp_Frame_CapturePrintWindow RaltoUwp_Frame_Merge
  RaltoUwp_Frame_Release)
list(SORT names)
list(SORT expected)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported: ${names}\nexpected: ${expected}")
endif()
