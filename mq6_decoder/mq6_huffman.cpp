#include "mq6_decoder/mq6_huffman.h"

#include "mq6_decoder/mq6_log.h"

// Placeholders until Huffman-coded tokens are decoded.
void mq6d_build_huffman_tables(Mq6Decoder *) { mq6_log_error("mq6d: Huffman tables are not built yet\n"); }

void mq6d_decode_tokens_huffman(Mq6Decoder *) { mq6_log_error("mq6d: Huffman tokens are not decoded yet\n"); }
