// The C exports of libwNet.so (InitModule, TermModule, ...) live here as the module object lands.
#include "wNet/wnet_export.h"
