# A private static duktape, built from the source the duktape-dev package ships, configured for
# bounded PAC runs: an interrupt counter with an execution-time check (the callback reads the
# current run's deadline and cuts a run that passed it), the same check in the regular-expression
# matcher and in native work that runs long between interrupts, and Date on the platform clock. Built-in methods are light functions
# (tagged values, not heap objects): a fresh global environment per query then builds a fraction of
# the objects, which is most of a query's cost; such methods take no own properties. Its symbols
# stay hidden, so it never meets another duktape in the same process. Third-party code: compiled with warnings off.
set(WNET_DUKTAPE_SOURCE_DIR "/usr/share/duktape" CACHE PATH "Folder holding duktape.c, duktape.h and duk_config.h")
set(_duk_out ${CMAKE_CURRENT_BINARY_DIR}/private_duktape)
file(MAKE_DIRECTORY ${_duk_out})
foreach(f duktape.c duktape.h duk_config.h)
  if(NOT EXISTS ${WNET_DUKTAPE_SOURCE_DIR}/${f})
    message(FATAL_ERROR "${WNET_DUKTAPE_SOURCE_DIR}/${f} is missing (install duktape-dev)")
  endif()
endforeach()
# Replaces the text `from` by `to` in the variable `var`; a text that is not there stops the
# configuration (another duktape release: the change must be looked at again).
function(wnet_duk_patch var from to)
  string(FIND "${${var}}" "${from}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "duktape source: no text '${from}' to replace")
  endif()
  string(REPLACE "${from}" "${to}" _patched "${${var}}")
  set(${var} "${_patched}" PARENT_SCOPE)
endfunction()
# The regular-expression executor only counts its steps against a fixed limit of 1e9, far past any
# run's time bound, so a catastrophic backtracking pattern would hold a run for seconds: every 65536
# steps it also asks the execution-time check, and fails the match once the run's deadline passed
# (the interrupt counter is zeroed as the interpreter does, so a script catching it fails at once).
file(READ ${WNET_DUKTAPE_SOURCE_DIR}/duktape.c _duk_c)
wnet_duk_patch(_duk_c "\t\tre_ctx->steps_count++;\n"
  "\t\tre_ctx->steps_count++;\n\t\tif ((re_ctx->steps_count & 0xffffUL) == 0 && DUK_USE_EXEC_TIMEOUT_CHECK(re_ctx->thr->heap->heap_udata)) {\n\t\t\tre_ctx->thr->interrupt_init = 0;\n\t\t\tre_ctx->thr->interrupt_counter = 0;\n\t\t\tDUK_ERROR_RANGE(re_ctx->thr, \"execution timeout\");\n\t\t}\n")
# Work that neither allocates nor returns to the interpreter is reported to the engine as it goes,
# which looks at the run's deadline now and then and cuts a run that passed it (the heap is then
# dropped whole, so work left half done is harmless): garbage collection (every object marked or
# swept), property access from native loops (array methods over a huge or sparse length), string
# searches (indexOf, split, replace) and string comparisons (sort).
wnet_duk_patch(_duk_c "\tDUK_HEAPHDR_SET_REACHABLE(h);\n" "\tDUK_HEAPHDR_SET_REACHABLE(h);\n\twnet_duk_work(1);\n")
wnet_duk_patch(_duk_c "\t\t/* Strings and ROM objects are never placed on the heap allocated list. */\n"
  "\t\t/* Strings and ROM objects are never placed on the heap allocated list. */\n\t\twnet_duk_work(1);\n")
foreach(fn
    "DUK_INTERNAL duk_bool_t duk_hobject_getprop(duk_hthread *thr, duk_tval *tv_obj, duk_tval *tv_key) {\n"
    "DUK_INTERNAL duk_bool_t duk_hobject_hasprop(duk_hthread *thr, duk_tval *tv_obj, duk_tval *tv_key) {\n"
    "duk_hobject_putprop(duk_hthread *thr, duk_tval *tv_obj, duk_tval *tv_key, duk_tval *tv_val, duk_bool_t throw_flag) {\n"
    "DUK_INTERNAL duk_bool_t duk_hobject_delprop(duk_hthread *thr, duk_tval *tv_obj, duk_tval *tv_key, duk_bool_t throw_flag) {\n")
  wnet_duk_patch(_duk_c "${fn}" "${fn}\twnet_duk_work(1);\n")
endforeach()
wnet_duk_patch(_duk_c "duk_memcmp((const void *) p, (const void *) q_start, (size_t) q_blen)"
  "(wnet_duk_work((duk_size_t) 1 + ((duk_size_t) q_blen >> 8)), duk_memcmp((const void *) p, (const void *) q_start, (size_t) q_blen))")
wnet_duk_patch(_duk_c "\trc = duk_memcmp_unsafe((const void *) buf1, (const void *) buf2, (size_t) prefix_len);\n"
  "\twnet_duk_work((duk_size_t) 1 + (prefix_len >> 8));\n\trc = duk_memcmp_unsafe((const void *) buf1, (const void *) buf2, (size_t) prefix_len);\n")
file(WRITE ${_duk_out}/duktape.c.new "${_duk_c}")
configure_file(${_duk_out}/duktape.c.new ${_duk_out}/duktape.c COPYONLY)
configure_file(${WNET_DUKTAPE_SOURCE_DIR}/duktape.h ${_duk_out}/duktape.h COPYONLY)
file(READ ${WNET_DUKTAPE_SOURCE_DIR}/duk_config.h _duk_cfg)
foreach(pair
    "#undef DUK_USE_INTERRUPT_COUNTER|#define DUK_USE_INTERRUPT_COUNTER"
    "#undef DUK_USE_EXEC_TIMEOUT_CHECK|#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) wnet_duk_exec_timeout_check(udata)"
    "#undef DUK_USE_DATE_GET_NOW|#define DUK_USE_DATE_GET_NOW(ctx) wnet_duk_date_now((void *) (ctx))"
    "#undef DUK_USE_LIGHTFUNC_BUILTINS|#define DUK_USE_LIGHTFUNC_BUILTINS")
  string(REPLACE "|" ";" _p "${pair}")
  list(GET _p 0 _from)
  list(GET _p 1 _to)
  wnet_duk_patch(_duk_cfg "${_from}\n" "${_to}\n")
endforeach()
string(REPLACE "#endif  /* DUK_CONFIG_H_INCLUDED */"
  "/* Provided by the PAC engine core. */\n#if defined(__cplusplus)\nextern \"C\" {\n#endif\nextern int wnet_duk_exec_timeout_check(void *udata);\nextern void wnet_duk_work(duk_size_t units);\nextern double wnet_duk_date_now(void *ctx);\n#if defined(__cplusplus)\n}\n#endif\n#endif  /* DUK_CONFIG_H_INCLUDED */"
  _duk_cfg "${_duk_cfg}")
file(WRITE ${_duk_out}/duk_config.h.new "${_duk_cfg}")
configure_file(${_duk_out}/duk_config.h.new ${_duk_out}/duk_config.h COPYONLY)

add_library(wnet_duktape STATIC ${_duk_out}/duktape.c)
set_target_properties(wnet_duktape PROPERTIES C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
target_compile_options(wnet_duktape PRIVATE -w -fno-strict-aliasing -fno-sanitize=all)
target_include_directories(wnet_duktape BEFORE PUBLIC ${_duk_out})
target_link_libraries(wnet_duktape PUBLIC m)

# The PAC helper functions, embedded as a string literal.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/pac_helpers.js)
file(READ ${CMAKE_CURRENT_LIST_DIR}/pac_helpers.js _pac_helpers)
file(WRITE ${_duk_out}/pac_helpers.inc.new "R\"PACJS(${_pac_helpers})PACJS\"\n")
configure_file(${_duk_out}/pac_helpers.inc.new ${_duk_out}/pac_helpers.inc COPYONLY)
