// The streaming half of a connection, once the stream's head is written: one part at a time,
// the latest encoded frame each time, under the viewer's fps cap and the stall watch. The
// session owns it and the connection; every wait of the viewer keeps the session alive.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "encoding_lease.h"
#include "frame_waiter.h"
#include "handler.h"
#include "jpeg.h"
#include "session_host.h"
#include "transport.h"

namespace tavrel::stream {

// What /stats.json tells of one viewer, a stream's or a snapshot's.
struct ViewerFigures {
    std::uint64_t u64Sent = 0;
    std::uint64_t u64Skipped = 0;
    std::uint64_t u64Bytes = 0;
    std::uint64_t u64LastSeq = 0;
    std::uint64_t u64SentSample = 0;
    double dFps = 0.0;
    std::uint64_t u64BytesSample = 0;
    double dBytesPerS = 0.0;

    // The rates over the dSeconds since the last sample.
    void vSample(double dSeconds);
};

// The kernel keeps at most nBytes unsent on the socket (TCP_NOTSENT_LOWAT); 0 or less: its own.
void vSetSendQueue(boost::asio::ip::tcp::socket& socket, int nBytes);

class Viewer final : public FrameWaiter {
public:
    // wKeep: the session that owns the connection; fnClose closes it (a failed write, a stall).
    Viewer(SessionHost& host, Transport& stream, std::weak_ptr<void> wKeep, EncodingLease lease,
           int nFpsCap, ViewerFigures& figures, std::function<void()> fnClose);
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    // The head is written: the parts follow.
    void vStart();
    // The session closes: no more waits, the lease and the frame in flight go.
    void vStop();
    // A frame the viewer waited for (EncodingLease::rTakeOrWait).
    void vOnFrame(JpegRef jpeg) override;

private:
    using PartBuffers = std::array<boost::asio::const_buffer, 3>;

    std::shared_ptr<void> pKeep() const { return m_wKeep.lock(); }
    // The steps on the server thread; the vOn... ones are the completions of its waits, which
    // assert it.
    void vDrain() TAVREL_REQUIRES(m_host.role());
    void vOnDrained(boost::beast::error_code ec);
    void vStreamNext() TAVREL_REQUIRES(m_host.role());
    void vOnCapWaited(boost::system::error_code ec);
    void vStreamReady() TAVREL_REQUIRES(m_host.role());
    void vSendPart(JpegRef jpeg) TAVREL_REQUIRES(m_host.role());
    void vWritePart() TAVREL_REQUIRES(m_host.role());
    void vOnPartWritten(boost::beast::error_code ec, std::size_t nBytes);
    void vWatchStall() TAVREL_REQUIRES(m_host.role());
    void vOnStallTimer(boost::system::error_code ec);
    void vAdaptSendQueue(std::size_t nBytes) TAVREL_REQUIRES(m_host.role());

    SessionHost& m_host;
    Transport& m_stream;
    const std::weak_ptr<void> m_wKeep;
    EncodingLease m_lease TAVREL_GUARDED_BY(m_host.role());
    const int m_nFpsCap;  // 0: none
    ViewerFigures& m_figures TAVREL_GUARDED_BY(m_host.role());
    const std::function<void()> m_fnClose;
    bool m_bStopped TAVREL_GUARDED_BY(m_host.role()) = false;

    // The frame being written; at most one per viewer.
    JpegRef m_inFlight TAVREL_GUARDED_BY(m_host.role());
    std::array<char, kMaxPartHeader> m_grPartHeader{};
    std::optional<boost::beast::buffers_suffix<PartBuffers>> m_partLeft
        TAVREL_GUARDED_BY(m_host.role());
    std::uint64_t m_u64MinSeq TAVREL_GUARDED_BY(m_host.role()) = 0;
    boost::asio::steady_timer m_timerCap;  // the fps cap's wait
    std::chrono::steady_clock::time_point m_tpNextAllowed;
    // The stall watch: a viewer that takes no byte for the stall timeout is closed.
    boost::asio::steady_timer m_timerStall;
    std::chrono::steady_clock::time_point m_tpProgress;
    bool m_bStallWatched = false;
    int m_nSendQueue;              // TCP_NOTSENT_LOWAT now (the session set the floor)
    std::size_t m_nRateBytes = 0;  // handed to the kernel since m_tpRateStart
    std::chrono::steady_clock::time_point m_tpRateStart;
    std::array<char, 512> m_grDrain{};
};

}  // namespace tavrel::stream
