// What a fuzz target of the stream server is: libFuzzer's entry point, also called by
// replay_main.cpp over the committed corpus, and a check that aborts on any broken promise (the
// fuzzer and the replay both report an abort as a crash).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pu8Data, std::size_t nSize);

#define FUZZ_CHECK(cond)  \
    do {                  \
        if (!(cond)) {    \
            std::abort(); \
        }                 \
    } while (false)
