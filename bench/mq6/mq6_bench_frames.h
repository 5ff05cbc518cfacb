// The coded key frames the MQ6 benchmarks decode: encoder-made pictures of a smooth pattern
// with some fine detail, so that every program times the same kind of content.
#pragma once

#include <cstdint>
#include <vector>

// One coded key frame of width x height at quantiser q; seed moves the pattern.
std::vector<uint8_t> mq6_bench_key_frame(int width, int height, int q, int seed);
