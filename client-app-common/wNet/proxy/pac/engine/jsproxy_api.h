// The interface of the system PAC engine library ("jsproxy"), as the script runner binds it by
// name after loading the library by full path.
#pragma once

#include "win/jsproxy_abi.h"

namespace xqv {
// The engine library's file name in the system folder.
inline constexpr const char* kSystemPacEngineFile = "jsproxy.so";
}  // namespace xqv
