// fuzz/target.h: what every fuzz target defines, and the replay main and libFuzzer call.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);
