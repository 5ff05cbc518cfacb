// Helpers shared by the xac suites.
#pragma once

#include <random>
#include <vector>

inline std::vector<float> xacTestRandomFloats(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}
