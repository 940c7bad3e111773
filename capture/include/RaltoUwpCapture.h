/* RaltoUwpCapture: live capture of windows and monitors into Direct3D 11 textures and memory.
 *
 * The whole service is these 27 functions. They hand out three kinds of opaque handle: a factory,
 * capture items and frames. Every function takes its handle first and answers 0, false or null for
 * a null handle; creation functions answer null for every failure. Direct3D objects, regions and
 * memory copies handed out are borrowed: the library keeps its own reference.
 *
 * Calling order: RaltoUwp_CreateFactory once; items per window or monitor (capture starts at once);
 * per frame WaitForNextFrame (or HasNextFrame), GetNextFrame, the frame getters, ReleaseNextFrame
 * with the same frame; ReleaseItem for each item, then ReleaseFactory. Stand-alone frames come
 * from RaltoUwp_Factory_CreateFrame and go back with RaltoUwp_Frame_Release.
 *
 * Threads: any host thread may call; each item's frames arrive on a thread of the capture runtime.
 * A frame is not locked and must not be used from two threads at once. */
#ifndef RALTO_UWP_CAPTURE_H_
#define RALTO_UWP_CAPTURE_H_

#include <stdint.h>

#include "wingfx/wingfx.h"

#if defined(__GNUC__)
#define RALTO_UWP_API __attribute__((visibility("default")))
#else
#define RALTO_UWP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RaltoUwpFactory RaltoUwpFactory;
typedef struct RaltoUwpItem RaltoUwpItem;
typedef struct RaltoUwpFrame RaltoUwpFrame;
/* One byte: 0 false, anything else true. */
typedef uint8_t RaltoUwpBool;

/* Results of RaltoUwp_Item_WaitForNextFrame. */
#define RALTO_UWP_WAIT_SIGNALLED 0
#define RALTO_UWP_WAIT_TIMEOUT 258
#define RALTO_UWP_WAIT_FAILED (-1)

/* Results of RaltoUwp_Frame_CapturePrintWindow. */
#define RALTO_UWP_PRINT_CAPTURED 0
#define RALTO_UWP_PRINT_SKIPPED 1
#define RALTO_UWP_PRINT_UNUSABLE 2
#define RALTO_UWP_PRINT_FAILING (-1)

/* Bit of RaltoUwp_Frame_GetFlag: the frame was downscaled by high-frame-rate mode. */
#define RALTO_UWP_FRAME_DOWNSCALED 0x1u

/* Factory. `caller_proof` must be RALTO_UWP_CALLER_PROOF of RaltoUwpCaptureProof.h. */
RALTO_UWP_API RaltoUwpFactory* RaltoUwp_CreateFactory(ID3D11Device* device, uint32_t caller_proof);
RALTO_UWP_API void RaltoUwp_ReleaseFactory(RaltoUwpFactory* factory);
RALTO_UWP_API ID3D11Device* RaltoUwp_Factory_GetD3DDevice(RaltoUwpFactory* factory);
RALTO_UWP_API ID3D11DeviceContext* RaltoUwp_Factory_GetD3DContext(RaltoUwpFactory* factory);
RALTO_UWP_API RaltoUwpItem* RaltoUwp_Factory_CreateItemForWindow(RaltoUwpFactory* factory, HWND window,
                                                                 int32_t reserved, RaltoUwpBool to_memory,
                                                                 RaltoUwpBool client_only, RaltoUwpBool blend);
RALTO_UWP_API RaltoUwpItem* RaltoUwp_Factory_CreateItemForMonitor(RaltoUwpFactory* factory, HMONITOR monitor,
                                                                  int32_t reserved, RaltoUwpBool to_memory);
RALTO_UWP_API RaltoUwpFrame* RaltoUwp_Factory_CreateFrame(RaltoUwpFactory* factory, HWND window,
                                                          RaltoUwpBool client_only);
RALTO_UWP_API void RaltoUwp_Factory_ReleaseItem(RaltoUwpFactory* factory, RaltoUwpItem* item);

/* Items. */
RALTO_UWP_API RaltoUwpBool RaltoUwp_Item_IsCursorCaptureEnabled(RaltoUwpItem* item);
RALTO_UWP_API RaltoUwpBool RaltoUwp_Item_HasD3DErrors(RaltoUwpItem* item);
RALTO_UWP_API RaltoUwpBool RaltoUwp_Item_HasNextFrame(RaltoUwpItem* item);
RALTO_UWP_API int RaltoUwp_Item_WaitForNextFrame(RaltoUwpItem* item, uint32_t milliseconds);
RALTO_UWP_API RaltoUwpFrame* RaltoUwp_Item_GetNextFrame(RaltoUwpItem* item);
RALTO_UWP_API void RaltoUwp_Item_ReleaseNextFrame(RaltoUwpItem* item, RaltoUwpFrame* frame);
RALTO_UWP_API void RaltoUwp_Item_SetHighFpsMode(RaltoUwpItem* item, float scale, RaltoUwpBool refresh);

/* Frames. */
RALTO_UWP_API int RaltoUwp_Frame_GetWidth(RaltoUwpFrame* frame);
RALTO_UWP_API int RaltoUwp_Frame_GetHeight(RaltoUwpFrame* frame);
RALTO_UWP_API int RaltoUwp_Frame_GetSize(RaltoUwpFrame* frame);
RALTO_UWP_API int RaltoUwp_Frame_GetPitch(RaltoUwpFrame* frame);
RALTO_UWP_API void RaltoUwp_Frame_GetRect(RaltoUwpFrame* frame, RECT* out);
RALTO_UWP_API HRGN RaltoUwp_Frame_GetRgn(RaltoUwpFrame* frame);
RALTO_UWP_API const uint8_t* RaltoUwp_Frame_GetData(RaltoUwpFrame* frame);
RALTO_UWP_API ID3D11Texture2D* RaltoUwp_Frame_GetTexture2D(RaltoUwpFrame* frame);
RALTO_UWP_API uint32_t RaltoUwp_Frame_GetFlag(RaltoUwpFrame* frame);
RALTO_UWP_API int RaltoUwp_Frame_CapturePrintWindow(RaltoUwpFrame* frame);
/* Keys are the windows' handles, in full. */
RALTO_UWP_API RaltoUwpBool RaltoUwp_Frame_Merge(RaltoUwpFrame* target, int window_count, const HWND* window_keys,
                                                RaltoUwpFrame* const* window_frames, int background_count,
                                                const HWND* background_keys, RaltoUwpFrame* const* background_frames,
                                                HRGN region, RaltoUwpBool clear, RaltoUwpBool to_memory);
RALTO_UWP_API void RaltoUwp_Frame_Release(RaltoUwpFrame* frame);

#ifdef __cplusplus
}
#endif

#endif /* RALTO_UWP_CAPTURE_H_ */
