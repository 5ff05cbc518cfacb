// References to live handles, taken by every public call (see orvana.cpp).
#pragma once

#include "orvana/orvana_state.h"

// The handle's record with a reference held, or NULL for an unknown or retiring handle.
ovstate* orvana_handle_acquire(void* handle);
void orvana_handle_release(ovstate* h);

class orvana_handle_ref {
public:
    explicit orvana_handle_ref(void* handle) : h_(orvana_handle_acquire(handle)) {}
    ~orvana_handle_ref()
    {
        if (h_) orvana_handle_release(h_);
    }
    orvana_handle_ref(const orvana_handle_ref&) = delete;
    orvana_handle_ref& operator=(const orvana_handle_ref&) = delete;
    ovstate* get() const { return h_; }

private:
    ovstate* h_;
};

// Holds a reference, takes the mutex, refuses a closing handle with OV_INVALID_PARAMS and
// otherwise runs fn(h, arg) with the mutex held. lock_error is logged when the mutex fails.
int orvana_with_handle(void* handle, const char* lock_error, int (*fn)(ovstate*, void*), void* arg);
