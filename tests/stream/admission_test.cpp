// Admission under pressure: a few hosts holding as many streams as they may, from IPv4
// addresses and from one IPv6 /64, leave room for everyone else.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "settings.h"
#include "stream_fixture.h"

namespace {

using namespace streamtest;

// A viewer that reads its stream on a thread of its own; counts the parts.
class BackgroundViewer {
public:
    BackgroundViewer(int nPort, const char* pszHost, const char* pszFrom)
        : m_viewer(nPort, "/stream.mjpg", 0, pszHost, pszFrom) {
        m_bOpen = m_viewer.bOpen() && m_viewer.response().nStatus == 200;
        if (!m_bOpen) return;
        m_th = std::thread([this] {
            while (!m_bStop) {
                if (auto part = m_viewer.optNext(1s)) {
                    m_u64Last = part->u64Seq;
                    ++m_nParts;
                } else if (m_viewer.conn().eReadSome(0ms) == Conn::Read::kEof) {
                    return;
                }
            }
        });
    }
    ~BackgroundViewer() {
        m_bStop = true;
        if (m_th.joinable()) m_th.join();
    }
    bool bOpen() const { return m_bOpen; }
    std::uint64_t u64Last() const { return m_u64Last; }
    // True once a part of sequence u64Seq or later came (false after the hang guard).
    bool bReaches(std::uint64_t u64Seq) const {
        const auto tpEnd = Clock::now() + kTimeout;
        while (m_u64Last < u64Seq && Clock::now() < tpEnd) std::this_thread::sleep_for(5ms);
        return m_u64Last >= u64Seq;
    }

private:
    StreamViewer m_viewer;
    bool m_bOpen = false;
    std::atomic<bool> m_bStop{false};
    std::atomic<std::uint64_t> m_u64Last{0};
    std::atomic<int> m_nParts{0};
    std::thread m_th;
};

// Streams that take their bytes slowly (a little every 50 ms), as a host holding many would.
class SlowStreams {
public:
    ~SlowStreams() { vStop(); }

    // Opens a stream; its status (0: no answer).
    int nOpen(int nPort, const char* pszHost, const char* pszFrom) {
        auto p = std::make_unique<StreamViewer>(nPort, "/stream.mjpg", 4096, pszHost, pszFrom);
        if (!p->bOpen()) return 0;
        const int nStatus = p->response().nStatus;
        if (nStatus == 200) {
            m_grStreams.push_back(std::move(p));
        } else {
            m_grRefused.push_back(std::move(p));
        }
        return nStatus;
    }
    void vStartReading() {
        m_th = std::thread([this] {
            while (!m_bStop) {
                for (auto& p : m_grStreams) {
                    p->conn().eReadSome(0ms, 512);
                    p->conn().in().clear();
                }
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    void vStop() {
        m_bStop = true;
        if (m_th.joinable()) m_th.join();
    }
    std::size_t nStreams() const { return m_grStreams.size(); }
    std::vector<std::unique_ptr<StreamViewer>>& refused() { return m_grRefused; }

private:
    std::vector<std::unique_ptr<StreamViewer>> m_grStreams;
    std::vector<std::unique_ptr<StreamViewer>> m_grRefused;
    std::atomic<bool> m_bStop{false};
    std::thread m_th;
};

// A refused stream read a complete 503 with a reason and when to come back.
void vExpectRefusal(StreamViewer& v, std::string_view reason) {
    EXPECT_EQ(v.response().nStatus, 503);
    EXPECT_FALSE(v.response().strHeader("retry-after").empty());
    EXPECT_TRUE(v.conn().bReadToEof());
    EXPECT_NE(v.conn().in().find(reason), std::string::npos) << v.conn().in();
}

// The newcomer's stream and snapshot; prints how long they took (the hang guard is the limit).
void vExpectNewcomerServed(int nPort, const char* pszHost, const char* pszFrom) {
    const auto tp0 = Clock::now();
    StreamViewer v(nPort, "/stream.mjpg", 0, pszHost, pszFrom);
    ASSERT_TRUE(v.bOpen());
    EXPECT_EQ(v.response().nStatus, 200);
    ASSERT_TRUE(v.optNext());
    auto r = optGet(nPort, "/snapshot.jpg", "", pszHost, pszFrom);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nStatus, 200);
    EXPECT_TRUE(optDecode(r->strBody));
    std::printf("newcomer %s: stream and snapshot in %.0f ms\n", pszFrom,
                std::chrono::duration<double, std::milli>(Clock::now() - tp0).count());
}

TEST_F(Stream, TwoHostsAtTheirShareLeaveRoomForANewcomer) {
    const std::size_t nShare = tavrel::stream::Settings{}.nMaxConnectionsPerAddress;
    auto s = source(160, 120);
    const int nPort = tavrel::stream::nServerPort(s);
    Putter putter(s, fnMoving(160, 120), 16ms, Pace::kGap);  // about 60 fps
    BackgroundViewer viewer(nPort, "127.0.0.1", "127.0.0.1");
    ASSERT_TRUE(viewer.bOpen());
    ASSERT_TRUE(viewer.bReaches(1));

    // Two hosts ask for more than their share of slow streams: beyond it they are told to wait.
    SlowStreams hosts;
    for (const char* pszFrom : {"127.0.0.2", "127.0.0.3"}) {
        for (std::size_t i = 0; i < nShare + 2; ++i) {
            const int nStatus = hosts.nOpen(nPort, "127.0.0.1", pszFrom);
            EXPECT_EQ(nStatus, i < nShare ? 200 : 503) << pszFrom << " stream " << i;
        }
    }
    hosts.vStartReading();
    ASSERT_EQ(hosts.nStreams(), 2 * nShare);
    ASSERT_EQ(hosts.refused().size(), 4u);
    for (auto& p : hosts.refused()) vExpectRefusal(*p, "too many connections from 127.0.0.");

    vExpectNewcomerServed(nPort, "127.0.0.1", "127.0.0.4");
    // The viewer that was there first still gets the frames as they come.
    EXPECT_TRUE(viewer.bReaches(static_cast<std::uint64_t>(putter.nPut())));
}

TEST_F(Stream, FullServerTakesFromTheClientHoldingTheMost) {
    ::setenv("TAVREL_STREAM_MAX_CONNECTIONS", "8", 1);
    ::setenv("TAVREL_STREAM_MAX_CONNECTIONS_PER_ADDRESS", "5", 1);
    ::setenv("TAVREL_STREAM_RESERVED_CONNECTIONS", "2", 1);
    auto s = source(160, 120);
    const int nPort = tavrel::stream::nServerPort(s);
    cv::Mat m = matFrame(160, 120, 1);
    s.PutFrame(m);
    std::map<std::string, std::unique_ptr<StreamViewer>> grOpen;  // by name: a1 is a's first
    const auto bOpenAs = [&](const std::string& name, const char* pszFrom) {
        auto p = std::make_unique<StreamViewer>(nPort, "/stream.mjpg", 0, "127.0.0.1", pszFrom);
        if (!p->bOpen() || p->response().nStatus != 200 || !p->optNext()) return false;
        grOpen[name] = std::move(p);
        return true;
    };
    const auto bClosed = [&](const std::string& name) {
        auto& c = grOpen.at(name)->conn();
        const bool bEof = c.bReadToEof();
        grOpen.erase(name);
        return bEof;
    };

    // a holds its share (5 of 8); beyond it, it is refused.
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(bOpenAs("a" + std::to_string(i), "127.0.0.2"));
    StreamViewer aMore(nPort, "/stream.mjpg", 0, "127.0.0.1", "127.0.0.2");
    ASSERT_TRUE(aMore.bOpen());
    vExpectRefusal(aMore, "too many connections from 127.0.0.2");
    // b's first stream is welcome; its second would eat into the reserve, so a's oldest goes.
    ASSERT_TRUE(bOpenAs("b1", "127.0.0.3"));
    ASSERT_TRUE(bOpenAs("b2", "127.0.0.3"));
    EXPECT_TRUE(bClosed("a1"));
    // Newcomers take the reserve, then a's streams, then b's when it holds the most.
    ASSERT_TRUE(bOpenAs("c", "127.0.0.4"));
    ASSERT_TRUE(bOpenAs("d", "127.0.0.5"));
    const std::vector<std::pair<const char*, const char*>> grTakes = {
        {"127.0.0.6", "a2"}, {"127.0.0.7", "a3"}, {"127.0.0.8", "a4"}, {"127.0.0.9", "b1"}};
    for (const auto& [pszFrom, pszGoes] : grTakes) {
        SCOPED_TRACE(pszFrom);
        ASSERT_TRUE(bOpenAs(pszFrom, pszFrom));
        EXPECT_TRUE(bClosed(pszGoes));
    }
    // Eight clients hold one each: nobody holds more than a newcomer would, so it waits.
    StreamViewer late(nPort, "/stream.mjpg", 0, "127.0.0.1", "127.0.0.10");
    ASSERT_TRUE(late.bOpen());
    vExpectRefusal(late, "no room");

    // Those left were never touched.
    cv::Mat next = matFrame(160, 120, 2);
    s.PutFrame(next);
    EXPECT_EQ(grOpen.size(), 8u);
    for (auto& [name, p] : grOpen) {
        SCOPED_TRACE(name);
        std::optional<Part> part;
        while ((part = p->optNext()) && part->u64Seq < 2) {
        }
        ASSERT_TRUE(part);
    }
}

// A network namespace of the test's own, entered by this thread (and so by the threads it
// starts and the sockets it opens) until destroyed.
class OwnNetwork {
public:
    OwnNetwork() : m_strName("admission-" + std::to_string(::getpid())) {
        m_fdHome.vReset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        if (!m_fdHome || ::geteuid() != 0) {
            m_strWhy = "needs root";
            return;
        }
        if (std::system(("ip netns add " + m_strName + " 2>/dev/null").c_str()) != 0) {
            m_strWhy = "ip netns add failed";
            return;
        }
        m_bAdded = true;
        tavrel::test::UniqueFd fd(
            ::open(("/run/netns/" + m_strName).c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || ::setns(fd.nGet(), CLONE_NEWNET) != 0) {
            m_strWhy = "cannot enter the namespace";
            return;
        }
        m_bEntered = true;
    }
    ~OwnNetwork() {
        if (m_bEntered) ::setns(m_fdHome.nGet(), CLONE_NEWNET);
        if (m_bAdded) std::system(("ip netns del " + m_strName).c_str());
    }
    OwnNetwork(const OwnNetwork&) = delete;
    OwnNetwork& operator=(const OwnNetwork&) = delete;

    const std::string& strWhyNot() const { return m_strWhy; }

    // Runs ip's batch of commands inside the namespace.
    bool bIp(const std::string& strBatch) {
        const std::string strFile = "/tmp/" + m_strName + ".ip";
        {
            std::ofstream out(strFile);
            out << strBatch;
        }
        const int rc = std::system(("ip -n " + m_strName + " -batch " + strFile).c_str());
        std::remove(strFile.c_str());
        return rc == 0;
    }

private:
    std::string m_strName;
    tavrel::test::UniqueFd m_fdHome;
    bool m_bAdded = false;
    bool m_bEntered = false;
    std::string m_strWhy;
};

TEST_F(Stream, OneHostsSixtyFourLeavesRoomForANewcomer) {
    OwnNetwork net;
    if (!net.strWhyNot().empty()) GTEST_SKIP() << "no network namespace: " << net.strWhyNot();
    constexpr int kAddresses = 256;
    std::string strBatch = "link set lo up\naddr add fd00:0:0:1::1/64 dev lo nodad\n";
    for (int i = 1; i <= kAddresses; ++i) {
        char sz[64];
        std::snprintf(sz, sizeof sz, "addr add fd00::%x/64 dev lo nodad\n", i);
        strBatch += sz;
    }
    ASSERT_TRUE(net.bIp(strBatch));
    const std::size_t nShare = tavrel::stream::Settings{}.nMaxConnectionsPerAddress;
    ::setenv("TAVREL_STREAM_BIND", "::", 1);
    {
        auto s = source(160, 120);
        const int nPort = tavrel::stream::nServerPort(s);
        Putter putter(s, fnMoving(160, 120), 16ms, Pace::kGap);  // about 60 fps
        BackgroundViewer viewer(nPort, "::1", "::1");
        ASSERT_TRUE(viewer.bOpen());
        ASSERT_TRUE(viewer.bReaches(1));

        // One stream from each address of the /64: they count as one client.
        SlowStreams host;
        for (int i = 1; i <= kAddresses; ++i) {
            char sz[32];
            std::snprintf(sz, sizeof sz, "fd00::%x", i);
            ASSERT_NE(host.nOpen(nPort, "::1", sz), 0) << sz;
        }
        host.vStartReading();
        EXPECT_EQ(host.nStreams(), nShare);
        ASSERT_EQ(host.refused().size(), kAddresses - nShare);
        vExpectRefusal(*host.refused().back(), "too many connections from fd00::/64");

        vExpectNewcomerServed(nPort, "::1", "fd00:0:0:1::1");
        EXPECT_TRUE(viewer.bReaches(static_cast<std::uint64_t>(putter.nPut())));
    }
    {
        // Distinct encodings are counted per /64 as well.
        auto s = source(160, 120);
        const int nPort = tavrel::stream::nServerPort(s);
        cv::Mat m = matFrame(160, 120, 1);
        s.PutFrame(m);
        const std::size_t nEncodings = tavrel::stream::Settings{}.nMaxEncodingsPerAddress;
        std::vector<std::unique_ptr<StreamViewer>> grViewers;
        for (std::size_t i = 0; i <= nEncodings; ++i) {
            const std::string strFrom = "fd00::" + std::to_string(i + 1);
            grViewers.push_back(std::make_unique<StreamViewer>(
                nPort, "/stream.mjpg?compression=" + std::to_string(10 + i), 0, "::1",
                strFrom.c_str()));
            ASSERT_TRUE(grViewers.back()->bOpen());
            EXPECT_EQ(grViewers.back()->response().nStatus, i < nEncodings ? 200 : 503) << i;
        }
        StreamViewer other(nPort, "/stream.mjpg?compression=90", 0, "::1", "fd00:0:0:1::1");
        ASSERT_TRUE(other.bOpen());
        EXPECT_EQ(other.response().nStatus, 200);
    }
}

}  // namespace
