// The host's loop library: event loops and asynchronous wake-up handles.
//
// A wake-up handle belongs to one loop. Posting it (from any thread) asks the loop to call the
// handle's callback once; posts that arrive before that call are folded into it, and a post made
// during the call brings one more call. Where the callback runs depends on the loop's kind:
//   ML_LOOP_KIND_MAIN_RUNNER (4): on "main.thread.runner", the host's main thread (task library);
//   kinds 0 to 3: on a thread the loop owns, started with the loop.
//
// Thread-safe: every function may be called from any thread. ml_async_free and ml_loop_release
// wait for a callback running on another thread, so the caller must not hold what that callback
// waits for.
#pragma once

struct ml_loop_s;
struct ml_async_s;
typedef struct ml_loop_s ml_loop_t;
typedef struct ml_async_s ml_async_t;

// Called with the handle that was posted; ml_async_get_data gives its data.
typedef void (*ml_async_cb)(ml_async_t* handle);

enum {
  ML_LOOP_KIND_OWN_THREAD = 0,   // kinds 0 to 3 run on a thread of the loop's own
  ML_LOOP_KIND_MAIN_RUNNER = 4,  // callbacks run on "main.thread.runner"
};

// A new loop of that kind, or null for a kind outside 0 to 4 or when the system gives no thread.
ml_loop_t* ml_loop_create(int kind);
// Ends the loop: no callback of its handles starts afterwards, a running one on another thread is
// waited for (called from inside one, it returns at once), and its thread ends. The handles stay
// valid until ml_async_free; posting them then fails. Null is ignored.
void ml_loop_release(ml_loop_t* loop);

// A wake-up handle on the loop calling `callback`; null for a null or released loop or callback.
ml_async_t* ml_async_create(ml_loop_t* loop, ml_async_cb callback);
void ml_async_set_data(ml_async_t* handle, void* data);
void* ml_async_get_data(ml_async_t* handle);  // null for a null handle
// Asks for one call of the callback. Answers 0 when the call is due (also when folded into one
// already due), -1 for a null or freed handle, a released loop, or a main runner that refuses.
int ml_async_post(ml_async_t* handle);
// Frees the handle: once this returns no callback of it runs; a call running on another thread is
// waited for, and from inside its own callback it returns at once (the running call finishes). The
// handle must not be used afterwards. Null is ignored.
void ml_async_free(ml_async_t* handle);
