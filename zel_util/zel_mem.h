// Memory wrappers: every block that crosses a module boundary comes from here and goes
// back through zel_free. The underlying C-library block's address sits in the
// pointer-sized word right before the address handed out.
#pragma once

#include <cstddef>
#include <cstdint>

#define ZEL_MEM_VERSION 0x02020103u

// align must be a power of two (1 for none); 0 or any other value gives NULL, as does a
// size that cannot be represented once the bookkeeping is added.
void* zel_memalign(uint32_t align, uint32_t size);
void* zel_malloc(uint32_t size);
// NULL when count x size does not fit in 32 bits.
void* zel_calloc(uint32_t count, uint32_t size);
// NULL p: zel_malloc(size). size 0: frees p, NULL. Failure: NULL, p untouched.
// Only blocks from zel_malloc/zel_calloc/zel_realloc (alignment 1) may be resized.
void* zel_realloc(void* p, uint32_t size);
void zel_free(void* p);
// A copy of a text in a block of its own, for texts handed to another module.
// NULL for a NULL text, a failed allocation or a text too long for a block.
char* zel_strdup(const char* s);

void* zel_memcpy(void* dst, const void* src, uint32_t n);
void* zel_memset(void* dst, uint8_t value, uint32_t n);

uint32_t zel_mem_get_version(void);

// Test hook. The calls a test can make fail. Every call that allocates or resizes is one kind,
// counted together.
enum ZelMemCall {
    ZEL_MEM_CALL_ALLOCATE = 0,
    ZEL_MEM_CALL_COUNT,
};
// Makes the nth coming call of a kind fail (1 = the next one), once; 0 switches it off.
// The failing call returns result, which is NULL: an allocation has no other way to report.
// zel_fail_calls_reset (zel_fail.h) switches it off with the platform's hooks.
void zel_mem_fail_call(ZelMemCall call, uint32_t nth, std::nullptr_t result);
