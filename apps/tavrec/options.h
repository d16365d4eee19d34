// The recorder's command line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tavrec {

struct recOptions {
    std::string m_strDevice = "/dev/video0";
    int m_nCols = 1280;
    int m_nRows = 800;
    uint64_t m_u64Frames = 0;  // 0: no limit
    double m_dSeconds = 0;     // 0: no limit
    double m_dFps = 0;         // the rate to write when the device does not say; 0: measure it
    std::string m_strOut = "recording.y4m";
};

void vUsage(FILE* f);

// Options into `opt`; an empty string, "help", or the complaint.
std::string strParseOptions(int argc, char** argv, recOptions& opt);

}  // namespace tavrec
