// The recorder's output: a Y4M file (Cmono) of whole frames, each with its
// capture timestamp and sequence number.
#pragma once

#include <sys/time.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "rate.h"

namespace tavrec {

// A failure of the output file rather than of the device.
class fileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The Y4M file being written; its descriptor is closed by the destructor.
// Every frame is written whole or not at all, so the file stays playable
// whenever the recording ends.
class y4mWriter {
public:
    // `rate` empty: measured while recording, its place in the header
    // reserved and written by vFinish.
    y4mWriter(const std::string& strPath, int nCols, int nRows, frameRate rate);
    ~y4mWriter();

    y4mWriter(const y4mWriter&) = delete;
    y4mWriter& operator=(const y4mWriter&) = delete;

    void vWriteFrame(const uint8_t* pu8, size_t nStride, const timeval& tv, uint32_t u32Seq);

    // Writes the measured rate into its reserved place.
    void vFinish(frameRate rate);

    uint64_t u64Frames() const { return m_u64Frames; }
    uint64_t u64Bytes() const { return m_u64Bytes; }

private:
    static std::string strRateText(frameRate rate);
    static std::string strRateField(frameRate rate);
    [[noreturn]] void vFail(const char* pszWhat) const;
    void vWrite(const std::string& s);
    void vWriteAll(iovec* iov, int nIov);

    std::string m_strPath;
    int m_fd = -1;
    int m_nCols;
    int m_nRows;
    bool m_bRatePending;
    size_t m_nRateAt = 0;
    uint64_t m_u64Frames = 0;
    uint64_t m_u64Bytes = 0;
    std::vector<uint8_t> m_gru8Rows;  // a padded frame, packed
};

}  // namespace tavrec
