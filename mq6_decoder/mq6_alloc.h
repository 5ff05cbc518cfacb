// Everything of an instance whose size follows the picture: size figures, the bordered
// macroblock grid and its arrays, the above contexts, the three reference frames and the
// optional scaled frame, and the six block descriptors that reach them. The residual
// buffers and the prediction work area are made once, with the instance.
#pragma once

struct Mq6Decoder;

// 0, or -1 when an allocation failed (then no size-dependent array is left).
int mq6d_alloc_for_size(Mq6Decoder* dec);
// 1 on success, 0 on failure (the group is then freed).
int mq6d_alloc_mb_arrays(Mq6Decoder* dec);
void mq6d_free_mb_arrays(Mq6Decoder* dec);
int mq6d_alloc_frame_buffers(Mq6Decoder* dec);
void mq6d_free_frame_buffers(Mq6Decoder* dec);
// 0, or -1 (nothing left allocated).
int mq6d_alloc_block_buffers(Mq6Decoder* dec);
void mq6d_free_block_buffers(Mq6Decoder* dec);
void mq6d_init_block_descs(Mq6Decoder* dec);
