// A Y4M reader of the tests' own, strict about what the recorder writes
// (its header, FRAME lines, whole frames), and the frame checks shared by
// the record and replay tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace rectest {

inline constexpr size_t kHeader =
    12;  // the driver model's frame header, at the start of every frame

struct y4mFrame {
    std::map<char, std::string> grParams;  // by letter; X parameters by the letter after the X
    std::string strTs;
    int64_t nSeq = -1;
    std::vector<uint8_t> gru8Pixels;
};

struct y4mFile {
    int nCols = 0, nRows = 0;
    std::string strColour;
    uint64_t u64RateNum = 0, u64RateDen = 0;
    std::vector<y4mFrame> grFrames;
    std::string strError;  // empty when the file is whole
    double dFps() const {
        return u64RateDen == 0 ? 0 : static_cast<double>(u64RateNum) / u64RateDen;
    }
};

inline std::string strSlurp(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary | std::ios::ate);
    std::string s(in ? static_cast<size_t>(in.tellg()) : 0, '\0');
    in.seekg(0);
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    return s;
}

// Bytes [at, at + n) of `s` as pixels, copied whole.
inline std::vector<uint8_t> gru8Bytes(const std::string& s, size_t at, size_t n) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data()) + at;
    return std::vector<uint8_t>(p, p + n);
}

inline y4mFile y4mRead(const std::string& strPath) {
    y4mFile f;
    const std::string s = strSlurp(strPath);
    size_t nl = s.find('\n');
    if (s.rfind("YUV4MPEG2 ", 0) != 0 || nl == std::string::npos) {
        f.strError = "no Y4M header";
        return f;
    }
    std::istringstream hdr(s.substr(10, nl - 10));
    for (std::string tok; hdr >> tok;) {
        if (tok[0] == 'W') f.nCols = std::stoi(tok.substr(1));
        if (tok[0] == 'H') f.nRows = std::stoi(tok.substr(1));
        if (tok[0] == 'C') f.strColour = tok.substr(1);
        if (tok[0] == 'F') std::sscanf(tok.c_str() + 1, "%lu:%lu", &f.u64RateNum, &f.u64RateDen);
    }
    const size_t nFrame = static_cast<size_t>(f.nCols) * f.nRows;
    size_t at = nl + 1;
    while (at < s.size()) {
        nl = s.find('\n', at);
        if (s.compare(at, 5, "FRAME") != 0 || nl == std::string::npos) {
            f.strError = "no FRAME line at byte " + std::to_string(at);
            return f;
        }
        y4mFrame fr;
        std::istringstream line(s.substr(at + 5, nl - at - 5));
        for (std::string tok; line >> tok;) {
            if (tok.rfind("Xts=", 0) == 0) fr.strTs = tok.substr(4);
            if (tok.rfind("Xseq=", 0) == 0) fr.nSeq = std::stoll(tok.substr(5));
        }
        if (s.size() - (nl + 1) < nFrame) {
            f.strError = "frame " + std::to_string(f.grFrames.size()) + " is cut short";
            return f;
        }
        fr.gru8Pixels = gru8Bytes(s, nl + 1, nFrame);
        f.grFrames.push_back(std::move(fr));
        at = nl + 1 + nFrame;
    }
    return f;
}

// Frames of `n` bytes back to back (a raw GREY file, what v4l2-ctl writes).
inline std::vector<std::vector<uint8_t>> grRawFrames(const std::string& strPath, size_t n) {
    const std::string s = strSlurp(strPath);
    std::vector<std::vector<uint8_t>> v;
    for (size_t at = 0; at + n <= s.size(); at += n) v.push_back(gru8Bytes(s, at, n));
    return v;
}

// The sequence number the driver model wrote into a frame's first bytes.
inline uint32_t u32HeaderSeq(const uint8_t* p) {
    uint32_t u32 = 0;
    std::memcpy(&u32, p, sizeof u32);
    return u32;
}

// Where two frames first differ past the header; nullopt when they do not.
inline std::optional<size_t> optFirstDifference(const uint8_t* a, const uint8_t* b, size_t n) {
    if (n <= kHeader || std::memcmp(a + kHeader, b + kHeader, n - kHeader) == 0)
        return std::nullopt;
    for (size_t i = kHeader; i < n; ++i)
        if (a[i] != b[i]) return i;
    return std::nullopt;
}

}  // namespace rectest
