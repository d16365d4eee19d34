// A recording the virtual camera plays instead of its scene: 8-bit grey
// frames of one size, from a Y4M file (Cmono), a raw GREY file of a given
// size, or a directory of PGM files. Single files are mapped, not read in,
// so a long recording costs address space and no more than a frame of
// resident memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrel::vcam {

// Why a recording cannot be played; the message names what was found.
class badRecording : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A read-only mapping of a whole file; unmapped by its destructor.
class mappedFile {
public:
    explicit mappedFile(const std::string& strPath);  // throws badRecording
    ~mappedFile();
    mappedFile(const mappedFile&) = delete;
    mappedFile& operator=(const mappedFile&) = delete;

    const uint8_t* pu8Data() const { return m_pu8Data; }
    size_t nSize() const { return m_nSize; }
    // The pages of [nOffset, nOffset + nLen) may go: they were copied out.
    void vRelease(size_t nOffset, size_t nLen) const;

private:
    const uint8_t* m_pu8Data = nullptr;
    size_t m_nSize = 0;
};

class recording {
public:
    // `strSource` is TAVREL_VCAM_SOURCE: a Y4M file, a PGM file (a still), a
    // directory of PGM files (played in name order) or raw:WxH:FILE.
    // Throws badRecording.
    static std::unique_ptr<recording> pOpen(const std::string& strSource);

    uint32_t u32Cols() const { return m_u32Cols; }
    uint32_t u32Rows() const { return m_u32Rows; }
    size_t nFrames() const { return m_grFrames.size(); }
    // The recording's own frame rate, 0 when it has none.
    double dFps() const { return m_dFps; }
    // "Y4M", "raw GREY", "PGM" ...: for the camera's load line.
    const std::string& strKind() const { return m_strKind; }

    // Copies frame `nIndex` (modulo the length: the recording loops) into an
    // 8-bit plane, `nStride` bytes per row, its first `u32Rows` rows.
    void vReadFrame(size_t nIndex, uint8_t* pu8Plane, uint32_t u32Rows, size_t nStride) const;

private:
    struct frameRef {
        uint32_t m_u32File = 0;  // into m_grstrFiles; unused for a mapped file
        uint64_t m_u64Offset = 0;
    };

    recording() = default;
    void vOpenY4m(const std::string& strPath);
    void vOpenRaw(const std::string& strSize, const std::string& strPath);
    void vOpenPgms(const std::string& strPath, bool bDirectory);

    uint32_t m_u32Cols = 0;
    uint32_t m_u32Rows = 0;
    double m_dFps = 0;
    std::string m_strKind;
    std::unique_ptr<mappedFile> m_pMap;     // Y4M and raw: the whole file
    std::vector<std::string> m_grstrFiles;  // PGM: one file per frame, read when played
    std::vector<frameRef> m_grFrames;
};

}  // namespace tavrel::vcam
