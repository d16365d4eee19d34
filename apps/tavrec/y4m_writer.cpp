/*
 * Writes a Y4M header and then the frames through one descriptor, counting the bytes as they go
 * out. If the rate is unknown at the start, the header gets a fixed-width field that vFinish
 * overwrites in place; with a known rate vFinish does nothing. Header and frames both pass through
 * vWriteAll, and failures leave as fileError with the text of errno.
 */
#include "y4m_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavrec {

y4mWriter::y4mWriter(const std::string& strPath, int nCols, int nRows, frameRate rate)
    : m_strPath(strPath), m_nCols(nCols), m_nRows(nRows), m_bRatePending(rate.m_u32Den == 0) {
    m_fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_fd < 0) vFail("cannot create");
    const std::string strHeader =
        "YUV4MPEG2 W" + std::to_string(nCols) + " H" + std::to_string(nRows) + " F";
    // Where vFinish will write: "YUV4MPEG2 W1280 H800 F" is 22 bytes long, so there the rate
    // starts at offset 22.
    m_nRateAt = strHeader.size();
    const std::string strRate = m_bRatePending ? strRateField({}) : strRateText(rate);
    vWrite(strHeader + strRate + " Ip A1:1 Cmono\n");
}

y4mWriter::~y4mWriter() {
    if (m_fd >= 0) ::close(m_fd);
}

void y4mWriter::vWriteFrame(const uint8_t* pu8, size_t nStride, const timeval& tv,
                            uint32_t u32Seq) {
    char line[80];
    const int n =
        std::snprintf(line, sizeof line, "FRAME Xts=%lld.%06ld Xseq=%u\n",
                      static_cast<long long>(tv.tv_sec), static_cast<long>(tv.tv_usec), u32Seq);
    const size_t nCols = static_cast<size_t>(m_nCols);
    const size_t nPixels = nCols * static_cast<size_t>(m_nRows);
    const uint8_t* pu8Pixels = pu8;
    // The file has no padding between rows. With 1280 columns and a stride of 1344, row 1 is read
    // at 1344 and stored at 1280; an unpadded frame is written straight from the caller's buffer.
    if (nStride != nCols) {
        m_gru8Rows.resize(nPixels);
        for (int y = 0; y < m_nRows; ++y)
            std::memcpy(m_gru8Rows.data() + y * nCols, pu8 + y * nStride, nCols);
        pu8Pixels = m_gru8Rows.data();
    }
    // Line and pixels go out in one call to vWriteAll, so a failure cuts back both.
    iovec iov[2] = {{line, static_cast<size_t>(n)}, {const_cast<uint8_t*>(pu8Pixels), nPixels}};
    vWriteAll(iov, 2);
    ++m_u64Frames;
}

void y4mWriter::vFinish(frameRate rate) {
    if (!m_bRatePending) return;
    const std::string s = strRateField(rate);
    if (::pwrite(m_fd, s.data(), s.size(), static_cast<off_t>(m_nRateAt)) !=
        static_cast<ssize_t>(s.size()))
        vFail("cannot write");
}

std::string y4mWriter::strRateText(frameRate rate) {
    return std::to_string(rate.m_u32Num) + ":" + std::to_string(rate.m_u32Den);
}

// Fixed width, so the measured rate can replace the placeholder (0:0,
// unknown) in place; leading zeros read as the same decimal number.
std::string y4mWriter::strRateField(frameRate rate) {
    char s[32];
    // Ten digits hold the largest uint32_t, 4294967295, so the field is 21 characters for any
    // rate.
    std::snprintf(s, sizeof s, "%010u:%010u", rate.m_u32Num, rate.m_u32Den);
    return s;
}

void y4mWriter::vFail(const char* pszWhat) const {
    throw fileError(std::string(pszWhat) + " " + m_strPath + ": " + std::strerror(errno));
}

void y4mWriter::vWrite(const std::string& s) {
    iovec iov{const_cast<char*>(s.data()), s.size()};
    vWriteAll(&iov, 1);
}

// All of it, or the file is cut back to where it was and we fail.
void y4mWriter::vWriteAll(iovec* iov, int nIov) {
    size_t nLeft = 0;
    for (int i = 0; i < nIov; ++i) nLeft += iov[i].iov_len;
    const uint64_t u64Start = m_u64Bytes;
    while (nLeft > 0) {
        const ssize_t n = ::writev(m_fd, iov, nIov);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first because ftruncate may change errno; a write that takes nothing is
            // reported as a full disk.
            const int err = n < 0 ? errno : ENOSPC;
            if (::ftruncate(m_fd, static_cast<off_t>(u64Start)) != 0) {
            }
            errno = err;
            vFail("cannot write");
        }
        m_u64Bytes += static_cast<uint64_t>(n);
        nLeft -= static_cast<size_t>(n);
        // Steps past what was written. If 100 bytes went out and the line had 40, the line is
        // dropped and the pixels resume 60 bytes in.
        for (size_t k = static_cast<size_t>(n); k > 0 && nIov > 0;) {
            const size_t take = std::min(k, iov->iov_len);
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + take;
            iov->iov_len -= take;
            k -= take;
            if (iov->iov_len == 0) {
                ++iov;
                --nIov;
            }
        }
    }
}

}  // namespace tavrec
