// What the code under test prints on standard output. Descriptor 1 itself is
// sent to a temporary file, so every thread's output and every way of writing
// (printf, puts, write(1, ...)) is caught, and a long output never blocks the
// writer as a pipe nobody reads would.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "testsupport/unique_fd.h"

namespace tavrel::test {

class StdoutCapture {
public:
    StdoutCapture();  // throws std::runtime_error when no temporary file can be made
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Puts standard output back (once) and returns everything captured.
    std::string strText();
    bool bCapturing() const { return m_saved.bValid(); }

private:
    void vRestore();

    FILE* m_pFile = nullptr;
    UniqueFd m_saved;  // the original descriptor 1 while capturing
};

// What a call printed and threw.
struct Outcome {
    std::string out;
    std::string kind;  // "" when nothing was thrown; "invalid_argument", "runtime_error",
                       // any other exception: "exception"
    std::string what;
};

Outcome run(const std::function<void()>& fn);

}  // namespace tavrel::test
