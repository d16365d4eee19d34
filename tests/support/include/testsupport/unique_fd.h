// The one owner of a file descriptor in the tests: closes it once, moves but
// never copies.
#pragma once

#include <unistd.h>

#include <utility>

namespace tavrel::test {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int nFd) : m_nFd(nFd) {}
    ~UniqueFd() { vReset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_nFd(other.nRelease()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) vReset(other.nRelease());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int nGet() const { return m_nFd; }
    bool bValid() const { return m_nFd >= 0; }
    explicit operator bool() const { return bValid(); }

    // Gives the descriptor up without closing it.
    int nRelease() { return std::exchange(m_nFd, -1); }
    // Closes the held descriptor (if any) and takes nFd.
    void vReset(int nFd = -1) {
        if (m_nFd >= 0) ::close(m_nFd);
        m_nFd = nFd;
    }

private:
    int m_nFd = -1;
};

}  // namespace tavrel::test
