// Huffman-coded tokens: code tables built from the token probabilities and the token
// reader of the second partition. Frames with Huffman tokens are refused before their
// body is read, so these are not reached yet.
#pragma once

struct Mq6Decoder;

void mq6d_build_huffman_tables(Mq6Decoder *dec);
void mq6d_decode_tokens_huffman(Mq6Decoder *dec);
