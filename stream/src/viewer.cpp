#include "viewer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>

namespace tavrel::stream {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr char kCrLf[] = "\r\n";

}  // namespace

void ViewerFigures::vSample(double dSeconds) {
    dFps = static_cast<double>(u64Sent - u64SentSample) / dSeconds;
    u64SentSample = u64Sent;
    dBytesPerS = static_cast<double>(u64Bytes - u64BytesSample) / dSeconds;
    u64BytesSample = u64Bytes;
}

// The kernel keeps at most this much unsent: a viewer that reads slowly makes its writes wait,
// and the frame it gets next is the newest one then rather than one queued long ago.
void vSetSendQueue(asio::ip::tcp::socket& socket, int nBytes) {
    if (nBytes <= 0) return;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &nBytes, sizeof nBytes);
}

Viewer::Viewer(SessionHost& host, Transport& stream, std::weak_ptr<void> wKeep, EncodingLease lease,
               int nFpsCap, ViewerFigures& figures, std::function<void()> fnClose)
    : m_host(host),
      m_stream(stream),
      m_wKeep(std::move(wKeep)),
      m_lease(std::move(lease)),
      m_nFpsCap(nFpsCap),
      m_figures(figures),
      m_fnClose(std::move(fnClose)),
      m_timerCap(host.io()),
      m_timerStall(host.io()),
      m_nSendQueue(std::max(0, host.settings().nSendQueueBytes)) {}

void Viewer::vStart() {
    m_host.role().vAssertHere();
    // From here on the parts go straight to the socket, under the stall watch.
    m_stream.expires_never();
    m_tpRateStart = std::chrono::steady_clock::now();
    vDrain();
    m_u64MinSeq = std::max<std::uint64_t>(1, m_host.u64LatestSeq());
    vStreamNext();
}

void Viewer::vStop() {
    m_host.role().vAssertHere();
    m_bStopped = true;
    m_timerCap.cancel();
    m_timerStall.cancel();
    m_lease.vReset();
    m_inFlight.reset();
}

// A viewer sends nothing once streaming; a read that fails tells that it has gone. An end of
// what it sends is not the end of what it takes (a tool or proxy that shuts its sending side
// after the request): the stream goes on until a write fails or the viewer stalls.
void Viewer::vDrain() {
    m_stream.async_read_some(
        asio::buffer(m_grDrain),
        [keep = pKeep(), this](beast::error_code ec, std::size_t) { vOnDrained(ec); });
}

void Viewer::vOnDrained(beast::error_code ec) {
    m_host.role().vAssertHere();
    // Over TLS the end of sending may come without close_notify.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return;
    if (ec) {
        m_fnClose();
    } else if (!m_bStopped) {
        vDrain();
    }
}

void Viewer::vStreamNext() {
    if (m_bStopped) return;
    if (m_nFpsCap > 0) {
        const auto tpNow = std::chrono::steady_clock::now();
        if (tpNow < m_tpNextAllowed) {
            m_timerCap.expires_at(m_tpNextAllowed);
            m_timerCap.async_wait(
                [keep = pKeep(), this](boost::system::error_code ec) { vOnCapWaited(ec); });
            return;
        }
    }
    vStreamReady();
}

void Viewer::vOnCapWaited(boost::system::error_code ec) {
    m_host.role().vAssertHere();
    if (ec || m_bStopped) return;
    vStreamReady();
}

void Viewer::vStreamReady() {
    if (m_bStopped) return;
    // The table holds the waiter as the session: the wait keeps the connection alive.
    if (JpegRef jpeg =
            m_lease.rTakeOrWait(m_u64MinSeq, std::shared_ptr<FrameWaiter>(pKeep(), this))) {
        vSendPart(std::move(jpeg));
    }
}

void Viewer::vOnFrame(JpegRef jpeg) {
    m_host.role().vAssertHere();
    if (m_bStopped) return;
    vSendPart(std::move(jpeg));
}

void Viewer::vSendPart(JpegRef jpeg) {
    if (m_figures.u64LastSeq != 0 && jpeg->stamp.u64Seq > m_figures.u64LastSeq + 1) {
        m_figures.u64Skipped += jpeg->stamp.u64Seq - m_figures.u64LastSeq - 1;
    }
    const std::size_t n =
        nPartHeader(m_grPartHeader.data(), m_grPartHeader.size(), jpeg->nSize(), jpeg->stamp);
    if (m_nFpsCap > 0) {
        m_tpNextAllowed = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(1.0 / m_nFpsCap));
    }
    m_inFlight = std::move(jpeg);
    m_partLeft.emplace(PartBuffers{asio::buffer(m_grPartHeader.data(), n),
                                   asio::buffer(m_inFlight->pu8Data(), m_inFlight->nSize()),
                                   asio::buffer(kCrLf, 2)});
    m_tpProgress = std::chrono::steady_clock::now();
    vWatchStall();
    vWritePart();
}

// Written piece by piece, as the kernel takes it: each piece the viewer makes room for is
// progress, and only a viewer that makes none is stalled.
void Viewer::vWritePart() {
    m_stream.async_write_some(*m_partLeft,
                              [keep = pKeep(), this](beast::error_code ec, std::size_t nBytes) {
                                  vOnPartWritten(ec, nBytes);
                              });
}

void Viewer::vOnPartWritten(beast::error_code ec, std::size_t nBytes) {
    m_host.role().vAssertHere();
    if (ec || m_bStopped) {
        m_fnClose();
        return;
    }
    m_figures.u64Bytes += nBytes;
    m_host.vCountBytes(nBytes);
    m_tpProgress = std::chrono::steady_clock::now();
    m_partLeft->consume(nBytes);
    if (asio::buffer_size(*m_partLeft) > 0) {
        vWritePart();
        return;
    }
    m_partLeft.reset();
    vAdaptSendQueue(m_inFlight->nSize());
    ++m_figures.u64Sent;
    m_host.vCountSent(m_inFlight->stamp);
    m_figures.u64LastSeq = m_inFlight->stamp.u64Seq;
    m_u64MinSeq = m_figures.u64LastSeq + 1;
    m_inFlight.reset();
    vStreamNext();
}

// One wait at a time, moved on from the last progress when it fires: no timer is touched per
// piece written.
void Viewer::vWatchStall() {
    if (m_bStallWatched) return;
    m_bStallWatched = true;
    m_timerStall.expires_at(m_tpProgress + m_host.settings().msStallTimeout);
    m_timerStall.async_wait(
        [keep = pKeep(), this](boost::system::error_code ec) { vOnStallTimer(ec); });
}

void Viewer::vOnStallTimer(boost::system::error_code ec) {
    m_host.role().vAssertHere();
    m_bStallWatched = false;
    if (ec || m_bStopped || !m_partLeft) return;
    if (std::chrono::steady_clock::now() - m_tpProgress >= m_host.settings().msStallTimeout) {
        m_fnClose();
    } else {
        vWatchStall();
    }
}

// The queue is bounded in time rather than bytes: about a tenth of a second of what this viewer
// took over the last second, never below the setting. A fast viewer then needs few wake-ups per
// frame, a slow one still gets the newest frame. (Over a second, not per frame: a frame that
// fits the free room is taken at once, whatever the viewer's pace.)
void Viewer::vAdaptSendQueue(std::size_t nBytes) {
    const int nFloor = m_host.settings().nSendQueueBytes;
    if (nFloor <= 0) return;
    const auto tpNow = std::chrono::steady_clock::now();
    m_nRateBytes += nBytes;
    const double dSeconds = std::chrono::duration<double>(tpNow - m_tpRateStart).count();
    if (dSeconds < 1.0) return;
    constexpr double kSeconds = 0.1;
    constexpr double kMax = 1 << 20;
    const double dWanted = static_cast<double>(m_nRateBytes) / dSeconds * kSeconds;
    const int nWanted = static_cast<int>(std::clamp(dWanted, static_cast<double>(nFloor), kMax));
    m_nRateBytes = 0;
    m_tpRateStart = tpNow;
    // Only a change by half or more is worth a system call.
    if (nWanted > m_nSendQueue * 3 / 2 || nWanted < m_nSendQueue * 2 / 3) {
        m_nSendQueue = nWanted;
        vSetSendQueue(m_stream.socket(), nWanted);
    }
}

}  // namespace tavrel::stream
