// The support library's pieces as GoogleTest sees them.
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>

#include "testsupport/buffer_check.h"
#include "testsupport/stdout_capture.h"

namespace tavrel::test::gtest {

// GoogleTest prints a failure on standard output, so while it is captured the
// message lands in the capture: a test that has failed shows what was
// captured (its tail) on standard error.
inline const std::string& strShownOnFailure(const std::string& str) {
    if (::testing::Test::HasFailure() && !str.empty()) {
        const size_t nKeep = 64 * 1024;
        const bool bTail = str.size() > nKeep;
        fprintf(stderr, "--- captured stdout%s ---\n%s\n--- end ---\n", bTail ? " (tail)" : "",
                bTail ? str.c_str() + str.size() - nKeep : str.c_str());
    }
    return str;
}

class StdoutCapture : public tavrel::test::StdoutCapture {
public:
    // A test that fails on an assertion before it reads the capture still
    // shows GoogleTest's message, which went into the capture.
    ~StdoutCapture() {
        if (!m_bShown && ::testing::Test::HasFailure())
            strShownOnFailure(tavrel::test::StdoutCapture::strText());
    }
    std::string strText() {
        m_bShown = m_bShown || ::testing::Test::HasFailure();
        return strShownOnFailure(tavrel::test::StdoutCapture::strText());
    }

private:
    bool m_bShown = false;  // the capture went to stderr with a failure already
};

inline Outcome run(const std::function<void()>& fn) {
    Outcome o = tavrel::test::run(fn);
    strShownOnFailure(o.out);
    return o;
}

// EXPECT_TRUE(BufferPasses(checker, b)): every problem in the message.
inline ::testing::AssertionResult BufferPasses(BufferChecker& chk, const v4l2_buffer& b) {
    const auto grProblems = chk.grCheck(b);
    if (grProblems.empty()) return ::testing::AssertionSuccess();
    auto r = ::testing::AssertionFailure();
    r << "buffer " << b.index << " (frame " << chk.nFrames() << "):";
    for (const auto& str : grProblems) r << "\n  " << str;
    return r;
}

}  // namespace tavrel::test::gtest

namespace tavrel::test {

// A case of a parameterised table: derived from this, it prints as its name
// and names its test, so listings and failures stay readable.
//   struct OpenCase : tavrel::test::NamedCase { int flags; };
//   INSTANTIATE_TEST_SUITE_P(Table, Open, testing::Values(OpenCase{"ReadOnly", O_RDONLY}),
//                            tavrel::test::caseName());
struct NamedCase {
    const char* pszName;
};

// Found through the base; a template so that it wins over GoogleTest's own.
template <std::derived_from<NamedCase> T>
void PrintTo(const T& c, std::ostream* os) {
    *os << c.pszName;
}

struct caseName {
    template <std::derived_from<NamedCase> T>
    std::string operator()(const ::testing::TestParamInfo<T>& info) const {
        return info.param.pszName;
    }
};

}  // namespace tavrel::test
