// Decodes one JPEG file and describes it on one line:
//   WIDTHxHEIGHT components=N levels=L mean=M
// so the VM scenario can tell that the stream carried real frames.
// Exit status 1 when the file is not a decodable JPEG.

#include <turbojpeg.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE.jpg\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<unsigned char> jpeg((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    if (!tj || tjDecompressHeader3(tj.get(), jpeg.data(), jpeg.size(), &width, &height, &subsamp,
                                   &colorspace) != 0) {
        fprintf(stderr, "not a JPEG: %s\n", tj ? tjGetErrorStr2(tj.get()) : "no decoder");
        return 1;
    }
    std::vector<unsigned char> grey(static_cast<size_t>(width) * static_cast<size_t>(height));
    if (tjDecompress2(tj.get(), jpeg.data(), jpeg.size(), grey.data(), width, 0, height, TJPF_GRAY,
                      0) != 0) {
        fprintf(stderr, "cannot decode: %s\n", tjGetErrorStr2(tj.get()));
        return 1;
    }
    std::set<unsigned char> levels(grey.begin(), grey.end());
    double sum = 0;
    for (unsigned char v : grey) sum += v;
    printf("%dx%d components=%d levels=%zu mean=%.1f\n", width, height,
           colorspace == TJCS_GRAY ? 1 : 3, levels.size(), grey.empty() ? 0.0 : sum / grey.size());
    return 0;
}
