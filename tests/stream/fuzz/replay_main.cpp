// Runs the fuzz target over files and folders of inputs, without the fuzzer: the committed
// corpus, every input that ever crashed it among them, is a regression test of every build.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_check.h"

int main(int argc, char** argv) {
    std::size_t nRun = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::filesystem::path> grFiles;
        if (std::filesystem::is_directory(argv[i])) {
            for (const auto& e : std::filesystem::directory_iterator(argv[i])) {
                if (e.is_regular_file()) grFiles.push_back(e.path());
            }
        } else {
            grFiles.emplace_back(argv[i]);
        }
        for (const auto& path : grFiles) {
            std::ifstream in(path, std::ios::binary);
            const std::vector<char> grBytes{std::istreambuf_iterator<char>(in), {}};
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(grBytes.data()),
                                   grBytes.size());
            ++nRun;
        }
    }
    std::printf("%zu inputs\n", nRun);
    return nRun > 0 ? 0 : 1;
}
