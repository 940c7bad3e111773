// The export macro of libwNet.so. Everything is hidden by default; exports and exported classes
// carry WNET_EXPORT.
#pragma once

#define WNET_EXPORT __attribute__((visibility("default")))
#define WNET_C_EXPORT extern "C" WNET_EXPORT
