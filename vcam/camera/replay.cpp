#include "replay.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavrel::vcam {

namespace {

constexpr size_t kMaxHeader = 4096;  // a header line longer than this is not one

[[noreturn]] void vFail(const std::string& strWhy) { throw badRecording(strWhy); }

// Up to 16 bytes of what a file starts with, printable, for a message.
std::string strQuote(const uint8_t* p, size_t n) {
    std::string s = "\"";
    for (size_t i = 0; i < std::min<size_t>(n, 16); ++i) {
        // Bytes from 0x80 up fail the test below whether char is signed or not, so they are
        // escaped: 0x89 'P' comes out as \x89P.
        const char c = static_cast<char>(p[i]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            s += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", p[i]);
            s += hex;
        }
    }
    return s + (n > 16 ? "...\"" : "\"");
}

bool bStartsWith(const uint8_t* p, size_t n, const char* psz) {
    const size_t k = std::strlen(psz);
    return n >= k && std::memcmp(p, psz, k) == 0;
}

// A decimal number without sign: the whole of `s`.
bool bNumber(const std::string& s, uint64_t& u64) {
    // Twelve digits at most keep the sum far below the 64-bit limit, so the loop needs no overflow
    // check. After a false return u64 may hold a partial value.
    if (s.empty() || s.size() > 12) return false;
    u64 = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        u64 = u64 * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

bool bSize(const std::string& s, uint32_t& u32Cols, uint32_t& u32Rows) {
    const size_t x = s.find('x');
    uint64_t w = 0, h = 0;
    // "1280x800" splits at the first x into 1280 and 800; in "1280x800x2" the second part still
    // holds an x, so bNumber refuses it. The outputs are written only on success.
    if (x == std::string::npos || !bNumber(s.substr(0, x), w) || !bNumber(s.substr(x + 1), h) ||
        w == 0 || h == 0 || w > 65535 || h > 65535)
        return false;
    u32Cols = static_cast<uint32_t>(w);
    u32Rows = static_cast<uint32_t>(h);
    return true;
}

std::string strDims(uint32_t w, uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// The header line starting at `nAt`, without its newline; false when no
// newline comes within kMaxHeader bytes.
bool bLine(const mappedFile& map, size_t nAt, std::string& strLine, size_t& nNext) {
    // nAt must not lie past the end of the map, or nEnd - nAt below would wrap. Both callers in
    // vOpenY4m keep to this: one passes 0, the other tests nAt against the size first.
    const size_t nEnd = std::min(map.nSize(), nAt + kMaxHeader);
    const uint8_t* p = map.pu8Data();
    const void* nl = std::memchr(p + nAt, '\n', nEnd - nAt);
    if (nl == nullptr) return false;
    const size_t n = static_cast<size_t>(static_cast<const uint8_t*>(nl) - (p + nAt));
    strLine.assign(reinterpret_cast<const char*>(p + nAt), n);
    // Just past the newline. It can equal the map's size when the newline is the last byte, so a
    // caller must check what is left before reading there.
    nNext = nAt + n + 1;
    return true;
}

struct pgmHeader {
    uint32_t m_u32Cols = 0;
    uint32_t m_u32Rows = 0;
    size_t m_nOffset = 0;  // of the first pixel
};

// A binary 8-bit PGM header from the first bytes of a file.
pgmHeader pgmParse(const uint8_t* p, size_t n) {
    // P1 to P7 get past this test so that the next one can name the variant it refuses; anything
    // else is reported by its first bytes.
    if (n < 2 || p[0] != 'P' || p[1] < '1' || p[1] > '7')
        vFail("not a PGM file (it starts with " + strQuote(p, n) + ")");
    if (p[1] != '5') {
        const char* what = p[1] == '2' ? "an ASCII PGM (P2)" : "a PBM/PPM/PAM file";
        vFail(std::string(what) + ": only binary 8-bit grey PGM (P5) can be replayed");
    }
    size_t i = 2;
    // Width, height and maxval, in the order the header gives them.
    uint64_t v[3] = {};
    for (uint64_t& value : v) {
        // Blanks and comments up to the next number.
        for (;;) {
            while (i < n && std::strchr(" \t\r\n\v\f", p[i]) != nullptr) ++i;
            // A comment runs to the end of its line, and blanks or another comment may follow it,
            // hence the outer loop.
            if (i < n && p[i] == '#') {
                while (i < n && p[i] != '\n') ++i;
                continue;
            }
            break;
        }
        const size_t from = i;
        // At most nine digits are taken, which keeps the value small. A longer number is split,
        // and its first nine digits or the leftover ones then fail a check below.
        while (i < n && p[i] >= '0' && p[i] <= '9' && i - from < 9)
            value = value * 10 + (p[i++] - '0');
        if (i == from) vFail("bad PGM header: " + strQuote(p, n));
    }
    if (i >= n || std::strchr(" \t\r\n", p[i]) == nullptr)
        vFail("bad PGM header: " + strQuote(p, n));
    if (v[0] == 0 || v[1] == 0 || v[0] > 65535 || v[1] > 65535)
        vFail("bad PGM size " + std::to_string(v[0]) + "x" + std::to_string(v[1]));
    if (v[2] == 0 || v[2] > 255)
        vFail("a 16-bit PGM (maxval " + std::to_string(v[2]) +
              "): only 8-bit grey can be replayed");
    // Exactly one blank separates maxval from the pixels, since a pixel byte may itself look like
    // a blank. In "P5\n4 2\n255\n" i stops at 10, the last newline, and the pixels start at 11.
    return {static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), i + 1};
}

// A file descriptor, closed by its destructor.
class fileDesc {
public:
    // A failed open leaves a negative descriptor rather than throwing; the users test fd() and
    // decide what to report.
    explicit fileDesc(const std::string& strPath)
        : m_fd(::open(strPath.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~fileDesc() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // A copy would close the same descriptor twice, perhaps after the number had been given to
    // another file.
    fileDesc(const fileDesc&) = delete;
    fileDesc& operator=(const fileDesc&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

bool bPgmName(const std::string& s) {
    // A name needs at least one character before the extension, so a file called just ".pgm" is
    // not picked up.
    if (s.size() < 5) return false;
    std::string ext = s.substr(s.size() - 4);
    // tolower is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".pgm";
}

}  // namespace

mappedFile::mappedFile(const std::string& strPath) {
    // Needed only while mapping: the mapping stays valid after this descriptor is closed at the
    // end of the constructor.
    const fileDesc file(strPath);
    if (file.fd() < 0) vFail(std::strerror(errno));
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) vFail(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) vFail("not a regular file");
    // mmap refuses a length of zero, so an empty file gets its own message here.
    if (st.st_size == 0) vFail("an empty file");
    m_nSize = static_cast<size_t>(st.st_size);
    void* p = ::mmap(nullptr, m_nSize, PROT_READ, MAP_PRIVATE, file.fd(), 0);
    if (p == MAP_FAILED) vFail(std::string("cannot map it: ") + std::strerror(errno));
    m_pu8Data = static_cast<const uint8_t*>(p);
    // Played front to back: read ahead, and drop pages behind.
    ::madvise(p, m_nSize, MADV_SEQUENTIAL);
}

mappedFile::~mappedFile() {
    if (m_pu8Data != nullptr) ::munmap(const_cast<uint8_t*>(m_pu8Data), m_nSize);
}

void mappedFile::vRelease(size_t nOffset, size_t nLen) const {
    // Whole pages inside the range only: a neighbour frame may share the edges.
    const size_t nPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // The start is rounded up and the end down to a page. With 4096-byte pages, offset 100 and
    // length 10000 give 4096 to 8192, so one page is dropped.
    const size_t nFrom = (nOffset + nPage - 1) / nPage * nPage;
    const size_t nTo = (nOffset + nLen) / nPage * nPage;
    // A frame that covers no whole page gives nTo <= nFrom and nothing is dropped. Dropped pages
    // are read from the file again on the next access, so looping still works.
    if (nTo > nFrom) ::madvise(const_cast<uint8_t*>(m_pu8Data) + nFrom, nTo - nFrom, MADV_DONTNEED);
}

std::unique_ptr<recording> recording::pOpen(const std::string& strSource) {
    std::unique_ptr<recording> pRec(new recording());
    if (strSource.rfind("raw:", 0) == 0) {
        // Only the first colon after the prefix counts, so the path may contain colons itself:
        // "raw:1280x800:/a:b" gives the size "1280x800" and the path "/a:b".
        const size_t c = strSource.find(':', 4);
        if (c == std::string::npos) vFail("raw needs its size: raw:WIDTHxHEIGHT:FILE");
        pRec->vOpenRaw(strSource.substr(4, c - 4), strSource.substr(c + 1));
        return pRec;
    }
    struct stat st {};
    // The type is checked before anything is opened, because opening a pipe for reading would wait
    // for a writer.
    if (::stat(strSource.c_str(), &st) != 0) vFail(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) {
        pRec->vOpenPgms(strSource, true);
        return pRec;
    }
    // Not a pipe or a device: a recording is read at any place, again and again.
    if (!S_ISREG(st.st_mode)) vFail("not a regular file or a directory");
    uint8_t head[32] = {};
    ssize_t n = 0;
    {
        const fileDesc file(strSource);
        if (file.fd() < 0) vFail(std::strerror(errno));
        n = ::read(file.fd(), head, sizeof head);
    }
    if (n <= 0) vFail("an empty file");
    const size_t nHead = static_cast<size_t>(n);
    if (bStartsWith(head, nHead, "YUV4MPEG2")) {
        // Every P1 to P7 file goes to the PGM opener below, whose parser says why a variant other
        // than P5 is refused.
        pRec->vOpenY4m(strSource);
    } else if (head[0] == 'P' && nHead > 1 && head[1] >= '1' && head[1] <= '7') {
        pRec->vOpenPgms(strSource, false);
    } else {
        vFail("not a Y4M or PGM file (it starts with " + strQuote(head, nHead) +
              "); a raw GREY file is given as raw:WIDTHxHEIGHT:FILE");
    }
    return pRec;
}

void recording::vOpenY4m(const std::string& strPath) {
    m_strKind = "Y4M";
    m_pMap = std::make_unique<mappedFile>(strPath);
    const mappedFile& map = *m_pMap;
    std::string strHeader;
    size_t nAt = 0;
    if (!bLine(map, 0, strHeader, nAt))
        vFail("bad Y4M header: no end of line in its first " + std::to_string(kMaxHeader) +
              " bytes");
    bool bMono = false;
    std::string strColour = "none (4:2:0 by default)";
    size_t i = 9;  // past "YUV4MPEG2"
    // At the top of each round i stands on the space before a field. In "YUV4MPEG2 W640 H400" the
    // first round has i = 9 and j = 14 and yields "W640".
    while (i < strHeader.size()) {
        if (strHeader[i] != ' ') vFail("bad Y4M header: " + strHeader.substr(0, 80));
        const size_t j = std::min(strHeader.find(' ', i + 1), strHeader.size());
        const std::string tok = strHeader.substr(i + 1, j - i - 1);
        i = j;
        // Two spaces in a row or a space at the end give an empty field. It must be refused here,
        // as tok.substr(1) and tok[0] below need a character.
        if (tok.empty()) vFail("bad Y4M header: " + strHeader.substr(0, 80));
        const std::string val = tok.substr(1);
        uint64_t u64 = 0;
        switch (tok[0]) {
            case 'W':
            case 'H':
                if (!bNumber(val, u64) || u64 == 0 || u64 > 65535)
                    vFail("bad Y4M header field " + tok);
                (tok[0] == 'W' ? m_u32Cols : m_u32Rows) = static_cast<uint32_t>(u64);
                break;
            case 'F': {
                const size_t c = val.find(':');
                uint64_t num = 0, den = 0;
                // Both halves zero means the rate is unknown and is kept as 0; a single zero is an
                // error. "30000:1001" gives about 29.97.
                if (c == std::string::npos || !bNumber(val.substr(0, c), num) ||
                    !bNumber(val.substr(c + 1), den) || (num == 0) != (den == 0))
                    vFail("bad Y4M frame rate " + tok);
                m_dFps = den == 0 ? 0 : static_cast<double>(num) / static_cast<double>(den);
                break;
            }
            case 'C':
                strColour = tok;
                // The match is exact, so deeper variants such as "mono16" are refused as well.
                bMono = val == "mono";
                break;
            case 'I':
                if (val != "p" && val != "?")
                    vFail("interlaced (" + tok + "): only progressive frames can be replayed");
                break;
            case 'A':
            case 'X':
                break;
            default:
                vFail("bad Y4M header field " + tok.substr(0, 40));
        }
    }
    if (m_u32Cols == 0 || m_u32Rows == 0) vFail("bad Y4M header: no W or H");
    // A header without a C field ends here too, because its default is 4:2:0 and not grey.
    if (!bMono) vFail("colour space " + strColour + ": only Cmono (8-bit grey) can be replayed");

    const size_t nFrame = size_t{m_u32Cols} * m_u32Rows;
    // nAt stands on a FRAME line each time round, and only offsets are recorded. For 640x400 with
    // a bare "FRAME\n", the next header is 6 + 256000 bytes further on. Leftover bytes after the
    // last frame fail the FRAME test, so the recording is refused as a whole.
    while (nAt < map.nSize()) {
        const size_t nIndex = m_grFrames.size();
        std::string strFrame;
        size_t nData = 0;
        // FRAME may be followed by parameters after a space, which are ignored; "FRAMES" is
        // refused.
        if (!bStartsWith(map.pu8Data() + nAt, map.nSize() - nAt, "FRAME") ||
            !bLine(map, nAt, strFrame, nData) || (strFrame.size() > 5 && strFrame[5] != ' '))
            vFail("frame " + std::to_string(nIndex) + ": no FRAME header at byte " +
                  std::to_string(nAt) + " (" + strQuote(map.pu8Data() + nAt, map.nSize() - nAt) +
                  ")");
        if (map.nSize() - nData < nFrame)
            vFail("truncated: frame " + std::to_string(nIndex) + " has " +
                  std::to_string(map.nSize() - nData) + " of its " + std::to_string(nFrame) +
                  " bytes");
        m_grFrames.push_back({0, nData});
        nAt = nData + nFrame;
    }
    if (m_grFrames.empty()) vFail("no frames after the Y4M header");
}

void recording::vOpenRaw(const std::string& strSize, const std::string& strPath) {
    m_strKind = "raw GREY";
    if (!bSize(strSize, m_u32Cols, m_u32Rows))
        vFail("bad raw size \"" + strSize + "\": raw:WIDTHxHEIGHT:FILE");
    try {
        m_pMap = std::make_unique<mappedFile>(strPath);
    } catch (const badRecording& e) {
        // Adds the bare path, since the source string the user gave also carries the raw prefix
        // and the size.
        vFail(strPath + ": " + e.what());
    }
    const size_t nFrame = size_t{m_u32Cols} * m_u32Rows;
    const size_t nWhole = m_pMap->nSize() / nFrame;
    // The file has no header to check, so an uneven length is the one sign of a wrong size or a
    // cut file. As mappedFile refuses empty files, passing this also means at least one frame:
    // 768000 bytes at 640x400 are three.
    if (m_pMap->nSize() % nFrame != 0)
        vFail("truncated: " + std::to_string(m_pMap->nSize()) + " bytes are " +
              std::to_string(nWhole) + " whole " + strDims(m_u32Cols, m_u32Rows) + " frames and " +
              std::to_string(m_pMap->nSize() % nFrame) + " bytes over");
    for (size_t i = 0; i < nWhole; ++i) m_grFrames.push_back({0, i * nFrame});
}

void recording::vOpenPgms(const std::string& strPath, bool bDirectory) {
    m_strKind = bDirectory ? "PGM files" : "PGM still";
    if (bDirectory) {
        DIR* d = ::opendir(strPath.c_str());
        if (d == nullptr) vFail(std::strerror(errno));
        while (const dirent* e = ::readdir(d))
            if (bPgmName(e->d_name)) m_grstrFiles.push_back(strPath + "/" + e->d_name);
        ::closedir(d);
        std::sort(m_grstrFiles.begin(), m_grstrFiles.end());
        if (m_grstrFiles.empty()) vFail("no .pgm files in the directory");
    } else {
        m_grstrFiles.push_back(strPath);
    }
    for (uint32_t f = 0; f < m_grstrFiles.size(); ++f) {
        const std::string& strFile = m_grstrFiles[f];
        const std::string strName =
            bDirectory ? strFile.substr(strFile.rfind('/') + 1) + ": " : std::string();
        uint8_t head[1024];
        ssize_t n = 0;
        off_t nFileSize = 0;
        {
            const fileDesc file(strFile);
            struct stat st {};
            if (file.fd() < 0 || ::fstat(file.fd(), &st) != 0)
                vFail(strName + std::strerror(errno));
            nFileSize = st.st_size;
            n = ::read(file.fd(), head, sizeof head);
        }
        if (n <= 0) vFail(strName + "an empty file");
        pgmHeader h;
        try {
            h = pgmParse(head, static_cast<size_t>(n));
        } catch (const badRecording& e) {
            vFail(strName + e.what());
        }
        if (f == 0) {
            m_u32Cols = h.m_u32Cols;
            m_u32Rows = h.m_u32Rows;
        } else if (h.m_u32Cols != m_u32Cols || h.m_u32Rows != m_u32Rows) {
            vFail(strName + "is " + strDims(h.m_u32Cols, h.m_u32Rows) + " but the first file is " +
                  strDims(m_u32Cols, m_u32Rows));
        }
        const size_t nFrame = size_t{m_u32Cols} * m_u32Rows;
        const size_t nHave =
            static_cast<size_t>(nFileSize) - std::min(h.m_nOffset, static_cast<size_t>(nFileSize));
        if (nHave < nFrame)
            vFail(strName + "truncated: " + std::to_string(nHave) + " of its " +
                  std::to_string(nFrame) + " pixel bytes");
        m_grFrames.push_back({f, h.m_nOffset});
    }
}

void recording::vReadFrame(size_t nIndex, uint8_t* pu8Plane, uint32_t u32Rows,
                           size_t nStride) const {
    const frameRef& ref = m_grFrames[nIndex % m_grFrames.size()];
    const uint32_t rows = std::min(u32Rows, m_u32Rows);
    const size_t nCols = m_u32Cols;
    if (m_pMap) {
        const uint8_t* src = m_pMap->pu8Data() + ref.m_u64Offset;
        for (uint32_t y = 0; y < rows; ++y)
            std::memcpy(pu8Plane + y * nStride, src + y * nCols, nCols);
        m_pMap->vRelease(ref.m_u64Offset, nCols * rows);
        return;
    }
    // A PGM file is read when it is played; one that went away since the
    // start shows as black, and says so once.
    const fileDesc file(m_grstrFiles[ref.m_u32File]);
    bool bOk = file.fd() >= 0;
    for (uint32_t y = 0; y < rows; ++y) {
        uint8_t* row = pu8Plane + y * nStride;
        const off_t at = static_cast<off_t>(ref.m_u64Offset + y * nCols);
        if (!bOk || ::pread(file.fd(), row, nCols, at) != static_cast<ssize_t>(nCols)) {
            bOk = false;
            std::memset(row, 0, nCols);
        }
    }
    static bool s_bWarned = false;  // the frame generator is the only caller
    if (!bOk && !s_bWarned) {
        s_bWarned = true;
        std::fprintf(stderr, "vcam: cannot read %s any more: black frames instead\n",
                     m_grstrFiles[ref.m_u32File].c_str());
    }
}

}  // namespace tavrel::vcam
