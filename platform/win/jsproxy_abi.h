// The interface of the system PAC engine library ("jsproxy"), as its users bind it by name after
// loading the library by full path.
#pragma once

#include <cstdint>

extern "C" {

// The script handed over in memory: `dwStructSize` is sizeof(AUTO_PROXY_SCRIPT_BUFFER), the
// script text is `dwScriptBufferSize` bytes including its terminating zero.
struct AUTO_PROXY_SCRIPT_BUFFER {
  uint32_t dwStructSize;
  char* lpszScriptBuffer;
  uint32_t dwScriptBufferSize;
};

// Loads a script: from the local file `lpszDownloadedTempFile` (absolute path) when `lpScriptBuffer`
// is null, else from the buffer. Non-zero when the script is loaded; zero with the last error set
// (2 the file cannot be read, 6 a buffer record that is unusable, 87 neither source given).
typedef int (*pfnInternetInitializeAutoProxyDll)(uint32_t dwVersion, const char* lpszDownloadedTempFile,
                                                 const char* lpszMime, void* lpAutoProxyCallbacks,
                                                 AUTO_PROXY_SCRIPT_BUFFER* lpScriptBuffer);
// Runs FindProxyForURL(url, host) of the loaded script. Non-zero with the answer in `*lplpszProxyHostName`
// (released by the caller with GlobalFree) and its length including the terminator; zero with the last
// error 1003 when the script could not be completed (none loaded, error, bound passed), 87 for missing
// outputs, 122 when `dwHostNameLength` is shorter than the host.
typedef int (*pfnInternetGetProxyInfo)(const char* lpszUrl, uint32_t dwUrlLength, const char* lpszUrlHostName,
                                       uint32_t dwUrlHostNameLength, char** lplpszProxyHostName,
                                       uint32_t* lpdwProxyHostNameLength);
// Forgets the loaded script.
typedef int (*pfnInternetDeInitializeAutoProxyDll)(const char* lpszMime, uint32_t dwReserved);

}  // extern "C"
