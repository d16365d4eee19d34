/*
 * Points descriptor 1 at an unnamed temporary file, so that stdio, raw writes and other threads
 * all land in one place. The constructor saves the old descriptor, and the first strText() or else
 * the destructor puts it back. run() calls a function under such a capture and turns a
 * std::exception into text; anything else thrown passes through.
 */
#include "testsupport/stdout_capture.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tavrel::test {

StdoutCapture::StdoutCapture() : m_pFile(std::tmpfile()) {
    if (m_pFile == nullptr)
        throw std::runtime_error(std::string("stdout capture: tmpfile: ") + std::strerror(errno));
    std::fflush(stdout);
    m_saved.vReset(::dup(STDOUT_FILENO));
    if (!m_saved || ::dup2(fileno(m_pFile), STDOUT_FILENO) < 0) {
        // The clean-up calls below may change errno.
        const int nErr = errno;
        m_saved.vReset();
        std::fclose(m_pFile);
        throw std::runtime_error(std::string("stdout capture: ") + std::strerror(nErr));
    }
}

StdoutCapture::~StdoutCapture() {
    vRestore();
    std::fclose(m_pFile);
}

void StdoutCapture::vRestore() {
    if (!m_saved) return;
    // Buffered text must reach the file before descriptor 1 is switched back.
    std::fflush(stdout);
    ::dup2(m_saved.nGet(), STDOUT_FILENO);
    m_saved.vReset();
}

std::string StdoutCapture::strText() {
    vRestore();
    std::string str;
    std::rewind(m_pFile);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, m_pFile)) > 0) str.append(buf, n);
    return str;
}

Outcome run(const std::function<void()>& fn) {
    Outcome o;
    StdoutCapture cap;
    try {
        fn();
    } catch (const std::invalid_argument& e) {
        o.kind = "invalid_argument";
        o.what = e.what();
    } catch (const std::runtime_error& e) {
        o.kind = "runtime_error";
        o.what = e.what();
    } catch (const std::exception& e) {
        o.kind = "exception";
        o.what = e.what();
    }
    o.out = cap.strText();
    return o;
}

}  // namespace tavrel::test
