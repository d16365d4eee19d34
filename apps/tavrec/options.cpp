/*
 * Fills a recOptions from the command line and returns a string that tells the caller what to do
 * next. Values are stored in opt as they are met, so after a complaint the options before the bad
 * one have already taken effect. Counts, seconds and rates share one checker, bParseNumber, each
 * with its own ceiling.
 */
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>

namespace tavrec {

void vUsage(FILE* f) {
    std::fputs(
        "usage: tavrec [-d DEVICE] [-s WIDTHxHEIGHT] [-n FRAMES] [-t SECONDS] [--fps RATE]\n"
        "              [-o FILE]\n"
        "Records 8-bit grey frames from a V4L2 camera into a Y4M file, until FRAMES\n"
        "frames or SECONDS seconds are recorded, or until Ctrl-C (a second Ctrl-C\n"
        "ends it at once, for a camera that has gone quiet).\n"
        "  -d, --device DEVICE   the camera (default /dev/video0)\n"
        "  -s, --size WxH        the frame size to ask for (default 1280x800)\n"
        "  -n, --frames N        stop after N frames\n"
        "  -t, --seconds S       stop after S seconds of capture\n"
        "      --fps RATE        the rate to write when the device does not report one\n"
        "                        (otherwise it is measured)\n"
        "  -o, --output FILE     the Y4M file (default recording.y4m)\n",
        f);
}

namespace {

// The whole string has to be a number above 0 and at most dMax. strtod leaves end at the first
// character it cannot use, so "5s" fails on the s and an empty string fails on end == psz; nan and
// inf fail the comparisons.
bool bParseNumber(const char* psz, double dMax, double& d) {
    char* end = nullptr;
    errno = 0;
    d = std::strtod(psz, &end);
    return errno == 0 && end != psz && *end == '\0' && d > 0 && d <= dMax;
}

}  // namespace

std::string strParseOptions(int argc, char** argv, recOptions& opt) {
    // Lies above any char value, so --fps cannot be mistaken for a short option.
    enum { eOptFps = 1000 };
    static const option kOptions[] = {
        {"device", required_argument, nullptr, 'd'},  {"size", required_argument, nullptr, 's'},
        {"frames", required_argument, nullptr, 'n'},  {"seconds", required_argument, nullptr, 't'},
        {"fps", required_argument, nullptr, eOptFps}, {"output", required_argument, nullptr, 'o'},
        {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0}};
    opterr = 0;
    optind = 1;
    for (;;) {
        const int c = getopt_long(argc, argv, ":d:s:n:t:o:h", kOptions, nullptr);
        if (c == -1) break;
        double d = 0;
        switch (c) {
            case 'd':
                opt.m_strDevice = optarg;
                break;
            case 's': {
                unsigned w = 0, h = 0;
                char tail = 0;
                // The %c catches whatever follows the height: "640x480" converts two items,
                // "640x480p" converts three and is refused.
                if (std::sscanf(optarg, "%ux%u%c", &w, &h, &tail) != 2 || w == 0 || h == 0 ||
                    w > 16384 || h > 16384)
                    return std::string("bad size \"") + optarg + "\" (WIDTHxHEIGHT)";
                opt.m_nCols = static_cast<int>(w);
                opt.m_nRows = static_cast<int>(h);
                break;
            }
            case 'n':
                // Casting to an integer and back finds fractions: 2.5 becomes 2 and is refused,
                // while 1e3 is taken as 1000. The ceiling keeps the cast in range and the double
                // exact.
                if (!bParseNumber(optarg, 1e12, d) ||
                    d != static_cast<double>(static_cast<uint64_t>(d)))
                    return std::string("bad frame count \"") + optarg + "\"";
                opt.m_u64Frames = static_cast<uint64_t>(d);
                break;
            case 't':
                if (!bParseNumber(optarg, 1e9, d))
                    return std::string("bad seconds \"") + optarg + "\"";
                opt.m_dSeconds = d;
                break;
            case eOptFps:
                if (!bParseNumber(optarg, 1000, d))
                    return std::string("bad frame rate \"") + optarg + "\"";
                opt.m_dFps = d;
                break;
            case 'o':
                opt.m_strOut = optarg;
                break;
            case 'h':
                return "help";
            case ':':
                // The leading colon in the option string makes getopt_long report a missing value
                // as ':' rather than '?'.
                return std::string("option ") + argv[optind - 1] + " needs a value";
            default:
                return std::string("unknown option ") + argv[optind - 1];
        }
    }
    if (optind < argc) return std::string("unexpected argument \"") + argv[optind] + "\"";
    return {};
}

}  // namespace tavrec
