/*
 * Carries camera frames from the caller to HTTP viewers over three kinds of threads. vPutFrame
 * copies or converts the pixels into m_store on the caller's thread; the encoder thread takes the
 * newest frame and makes one JPEG for each encoding that has waiting viewers; the server thread
 * hands it to sessions through vWake. Encoding starts only on demand: rTakeOrWait queues a session
 * and raises an event, and vPutFrame raises one only while m_nDemand is above zero. m_mtxPut,
 * m_mtxWake and m_mtx each guard one stage. Shutdown ends the encoder before the server thread,
 * because the encoder posts work to it.
 */
#include "source.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <set>
#include <stdexcept>

#include "session.h"

namespace tavrel::stream {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// An unset or empty variable gives nullopt silently. The whole text must be a number: from_chars
// skips no spaces and stops at the first foreign character, so "80x" leaves p short of pEnd and is
// rejected, as is a value that overflows long.
std::optional<long> optEnvNumber(const char* pszName, long nMin, long nMax) {
    const char* psz = std::getenv(pszName);
    if (psz == nullptr || *psz == '\0') return std::nullopt;
    long n = 0;
    const char* pEnd = psz + std::strlen(psz);
    auto [p, ec] = std::from_chars(psz, pEnd, n);
    if (ec != std::errc() || p != pEnd || n < nMin || n > nMax) {
        std::fprintf(stderr, "stream: ignoring %s=\"%s\" (expected %ld..%ld)\n", pszName, psz, nMin,
                     nMax);
        return std::nullopt;
    }
    return n;
}

// Index of each live source, so that the k-th one takes base port + k; freed on release.
std::mutex g_mtxSlots;
std::set<int> g_grSlots;

// Takes the smallest free index, so gaps are filled first: with 0 and 2 in use it returns 1, which
// with base port 1181 means port 1182.
int nTakeSlot() {
    std::lock_guard lk(g_mtxSlots);
    int n = 0;
    while (g_grSlots.count(n) != 0) ++n;
    g_grSlots.insert(n);
    return n;
}

void vFreeSlot(int n) {
    std::lock_guard lk(g_mtxSlots);
    g_grSlots.erase(n);
}

// Scale and offset that bring a depth's usual range to 0..255 (floats are taken as 0..1).
std::pair<double, double> scaleTo8Bits(int nDepth) {
    switch (nDepth) {
        case CV_8S:
            return {1.0, 128.0};
        case CV_16U:
            return {1.0 / 256.0, 0.0};
        case CV_16S:
            return {1.0 / 256.0, 128.0};
        case CV_32S:
            return {1.0 / 16777216.0, 128.0};
        default:  // CV_16F, CV_32F, CV_64F
            return {255.0, 0.0};
    }
}

}  // namespace

Options optionsFromEnvironment(std::string strName, int nWidth, int nHeight) {
    Options opts;
    opts.strName = std::move(strName);
    opts.nWidth = nWidth;
    opts.nHeight = nHeight;
    if (auto n = optEnvNumber("TAVREL_STREAM_PORT", 0, 65535))
        opts.nBasePort = static_cast<int>(*n);
    if (auto n = optEnvNumber("TAVREL_STREAM_TIMEOUT_MS", 1, 3600000)) {
        opts.msRequestTimeout = std::chrono::milliseconds(*n);
    }
    if (auto n = optEnvNumber("TAVREL_STREAM_STALL_MS", 1, 3600000)) {
        opts.msStallTimeout = std::chrono::milliseconds(*n);
    }
    return opts;
}

// Binds the port, then starts the encoder and the server thread. A port that cannot be served
// leaves m_acceptor empty and m_nPort at -1, yet both threads still run, so frames are accepted
// and the destructor has the same work to do in either case.
Source::Source(Options opts) : m_opts(std::move(opts)), m_nSlot(nTakeSlot()) {
    const int nWanted = m_opts.nBasePort == 0 ? 0 : m_opts.nBasePort + m_nSlot;
    try {
        // Checked before the cast below: base 65535 with slot 1 gives 65536, which as an unsigned
        // short would become 0 and ask the kernel for a free port.
        if (nWanted > 65535) throw std::runtime_error("port out of range");
        tcp::acceptor acceptor(m_io);
        const tcp::endpoint ep(asio::ip::address_v4::any(), static_cast<unsigned short>(nWanted));
        acceptor.open(ep.protocol());
        // Lets a new source take the port while connections of the old one are in TIME_WAIT.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen(asio::socket_base::max_listen_connections);
        // Read back from the socket, because with base port 0 only the kernel knows the number.
        m_nPort = acceptor.local_endpoint().port();
        m_acceptor.emplace(std::move(acceptor));
    } catch (const std::exception& e) {
        // The capture pipeline goes on without viewers rather than failing on a busy port.
        std::fprintf(stderr, "stream: cannot serve \"%s\" on port %d: %s\n", m_opts.strName.c_str(),
                     nWanted, e.what());
    }
    if (m_nPort >= 0) {
        std::fprintf(stderr, "stream: serving \"%s\" (%dx%d) on http://0.0.0.0:%d/\n",
                     m_opts.strName.c_str(), m_opts.nWidth, m_opts.nHeight, m_nPort);
    }
    // Sized for greyscale frames of the announced size, so that the first frames allocate
    // nothing either.
    if (m_opts.nWidth > 0 && m_opts.nHeight > 0) {
        m_store.vReserve(static_cast<std::size_t>(m_opts.nWidth) *
                         static_cast<std::size_t>(m_opts.nHeight));
    }

    m_tpSample = std::chrono::steady_clock::now();
    try {
        // Named, so that top -H and the benchmarks can tell the library's threads apart.
        m_thEncoder = std::thread([this] {
            pthread_setname_np(pthread_self(), "stream-encode");
            vEncoderLoop();
        });
        // The first accept and the sample timer are set up before the server thread exists, so
        // nothing else touches the server-side members yet.
        if (m_acceptor) {
            vAccept();
            vSample();
        }
        m_thIo = std::thread([this] {
            pthread_setname_np(pthread_self(), "stream-http");
            vRunIo();
        });
    } catch (...) {
        {
            std::lock_guard lk(m_mtxWake);
            m_bStop = true;
        }
        // The destructor does not run when the constructor throws, so the encoder is stopped and
        // the slot given back here. Destroying a std::thread that is still joinable would end the
        // process.
        m_cvWake.notify_all();
        if (m_thEncoder.joinable()) m_thEncoder.join();
        vFreeSlot(m_nSlot);
        throw;
    }
}

// The order matters. Once the encoder is joined, no new vWake can be posted. The shutdown is
// posted before the work guard is dropped, otherwise run() could return without executing it. The
// slot is freed last, when the port is already closed for the next source that takes it. No
// vPutFrame call may still be running.
Source::~Source() {
    {
        // Set under the mutex, so that the encoder cannot check the flag, miss the notification
        // and then go to sleep.
        std::lock_guard lk(m_mtxWake);
        m_bStop = true;
    }
    m_cvWake.notify_all();
    m_thEncoder.join();
    // Close everything on the server thread; run() returns when the last operation is done.
    asio::post(m_io, [this] { vShutdownIo(); });
    m_work.reset();
    m_thIo.join();
    vFreeSlot(m_nSlot);
}

// An exception thrown by a handler leaves run(); calling run() again carries on with the remaining
// handlers. A normal return means that the work guard is gone and nothing is pending.
void Source::vRunIo() {
    for (;;) {
        try {
            m_io.run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "stream: \"%s\": %s\n", m_opts.strName.c_str(), e.what());
        }
    }
}

void Source::vShutdownIo() {
    // Set first, because cancelling does not recall a handler that is already queued with success;
    // such a handler sees this flag and does not start the next operation.
    m_bStopping = true;
    boost::system::error_code ec;
    if (m_acceptor) m_acceptor->close(ec);
    m_timerSample.cancel();
    m_timerAccept.cancel();
    // Closing may destroy a session, which unregisters itself: work on a copy.
    std::vector<std::shared_ptr<Session>> grLive;
    for (auto& [id, w] : m_grSessions) {
        if (auto p = w.lock()) grLive.push_back(std::move(p));
    }
    for (auto& p : grLive) p->vClose();
}

void Source::vPutFrame(const cv::Mat& image) {
    const int nChannels = image.channels();
    if (image.empty() || image.dims != 2 || (nChannels != 1 && nChannels != 3 && nChannels != 4)) {
        m_u64Rejected.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::uint64_t u64Seq = 0;
    {
        // Held from back() to publish(), since two producers would otherwise fill the same slot.
        // It also keeps sequence numbers in the order of publishing.
        std::lock_guard lk(m_mtxPut);
        RawFrame& f = m_store.back();
        f.nWidth = image.cols;
        f.nHeight = image.rows;
        f.nChannels = nChannels;
        const std::size_t nBytes = f.nBytes();
        if (f.grPixels.size() < nBytes) f.grPixels.resize(nBytes);  // only when frames grow
        if (image.depth() == CV_8U) {
            const std::size_t nRow = static_cast<std::size_t>(image.cols) * nChannels;
            // A region cut from a larger image has gaps between its rows, so it is copied row by
            // row. Either way the slot ends up packed, which vEncode relies on when it computes
            // the stride as width times channels.
            if (image.isContinuous()) {
                std::memcpy(f.grPixels.data(), image.data, nBytes);
            } else {
                for (int r = 0; r < image.rows; ++r) {
                    std::memcpy(f.grPixels.data() + r * nRow, image.ptr(r), nRow);
                }
            }
        } else {
            // Converts straight into the slot: the wrapper has the slot's size and type, so
            // convertTo writes in place.
            cv::Mat dst(image.rows, image.cols, CV_MAKETYPE(CV_8U, nChannels), f.grPixels.data());
            auto [dScale, dOffset] = scaleTo8Bits(image.depth());
            image.convertTo(dst, CV_8U, dScale, dOffset);
        }
        // Incremented before use, so the first frame is number 1 and 0 keeps meaning that there is
        // no frame yet.
        u64Seq = ++m_u64NextSeq;
        f.u64Seq = u64Seq;
        // Two clocks: the steady one suits measuring delays because it never jumps, the system one
        // gives the time of day in microseconds.
        f.tpPut = std::chrono::steady_clock::now();
        f.i64TimeUs = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        m_store.publish();
    }
    m_nLastWidth.store(image.cols, std::memory_order_relaxed);
    m_nLastHeight.store(image.rows, std::memory_order_relaxed);
    // Stored after publish() with release order, so a session that reads this number through
    // u64LatestSeq can count on the frame being in the store already.
    m_u64SeqPut.store(u64Seq, std::memory_order_release);
    m_u64Put.fetch_add(1, std::memory_order_relaxed);
    // Nobody waiting: nothing to encode. A viewer that starts waiting after this load raises
    // its own event and finds this frame.
    if (m_nDemand.load() > 0) vEvent();
}

// Counts events instead of setting a flag: those raised while the encoder is busy are not lost,
// and several collapse into one pass. If it has seen 4 and the count reaches 7, it runs once and
// remembers 7. One thread waits, so notify_one is enough.
void Source::vEvent() {
    {
        std::lock_guard lk(m_mtxWake);
        ++m_u64Events;
    }
    m_cvWake.notify_one();
}

// Each pass picks the encodings to serve under m_mtx and then encodes without it, so a slow encode
// does not hold up the server thread.
void Source::vEncoderLoop() {
    std::optional<JpegEncoder> encoder;
    try {
        encoder.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stream: \"%s\": %s\n", m_opts.strName.c_str(), e.what());
        return;
    }
    std::uint64_t u64Seen = 0;
    std::vector<Encoding*> grTodo;
    grTodo.reserve(m_opts.nMaxEncodings);
    for (;;) {
        {
            std::unique_lock lk(m_mtxWake);
            m_cvWake.wait(lk, [&] { return m_bStop || m_u64Events != u64Seen; });
            if (m_bStop) return;
            u64Seen = m_u64Events;
        }
        m_store.take();
        const RawFrame& frame = m_store.front();
        // A viewer may wait before the first frame is put. It stays queued and counted in
        // m_nDemand, so the first vPutFrame raises another event.
        if (frame.u64Seq == 0) continue;  // no frame yet
        grTodo.clear();
        {
            std::lock_guard lk(m_mtx);
            // Only this thread erases, so the pointers collected below stay valid unlocked.
            std::erase_if(m_grEncodings, [](const auto& kv) { return kv.second->nAttached == 0; });
            for (auto& [key, p] : m_grEncodings) {
                // An encoding is due when someone waits and its JPEG is older than the frame. With
                // both at 7, a viewer waiting for 8 causes no second encode of frame 7.
                if (!p->grWaiting.empty() && (!p->latest || p->latest->u64Seq < frame.u64Seq)) {
                    grTodo.push_back(p.get());
                }
            }
        }
        for (Encoding* p : grTodo) {
            // Caught for each encoding, so one failure does not stop the others. Its waiters stay
            // queued and are tried again on the next event.
            try {
                vEncode(*encoder, frame, *p);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "stream: \"%s\": %s\n", m_opts.strName.c_str(), e.what());
            }
        }
    }
}

// Runs on the encoder thread without m_mtx, which is taken only to swap in the finished JPEG.
void Source::vEncode(JpegEncoder& encoder, const RawFrame& frame, Encoding& encoding) {
    const std::uint8_t* pu8 = frame.grPixels.data();
    int nWidth = frame.nWidth;
    int nHeight = frame.nHeight;
    int nStride = frame.nWidth * frame.nChannels;
    const EncodingKey& key = encoding.key;
    if (key.nWidth > 0 && (key.nWidth != nWidth || key.nHeight != nHeight)) {
        // A header over the frame's pixels, not a copy. The cast is needed because the constructor
        // takes a mutable pointer; resize only reads its source.
        const cv::Mat src(nHeight, nWidth, CV_MAKETYPE(CV_8U, frame.nChannels),
                          const_cast<std::uint8_t*>(pu8));
        // Area averaging is used only when both sides shrink, as from 1280x720 to 640x360; if
        // either side grows or stays equal, interpolation is linear.
        const bool bShrink = key.nWidth < nWidth && key.nHeight < nHeight;
        cv::resize(src, encoding.matScaled, cv::Size(key.nWidth, key.nHeight), 0, 0,
                   bShrink ? cv::INTER_AREA : cv::INTER_LINEAR);
        // matScaled belongs to the encoding and keeps its buffer between frames of the same size
        // and type. Its row length is taken from the matrix itself.
        pu8 = encoding.matScaled.data;
        nWidth = key.nWidth;
        nHeight = key.nHeight;
        nStride = static_cast<int>(encoding.matScaled.step[0]);
    }
    JpegRef jpeg = m_pool.acquire(JpegEncoder::nMaxSize(nWidth, nHeight, frame.nChannels));
    const std::size_t nSize = encoder.nEncode(
        pu8, nWidth, nStride, nHeight, frame.nChannels, std::clamp(key.nQuality, 1, 100),
        JpegPool::pu8Writable(*jpeg), JpegPool::nCapacity(*jpeg));
    JpegPool::vSetSize(*jpeg, nSize);
    // Filled in before the swap below, since from then on the server thread may read the JPEG.
    jpeg->u64Seq = frame.u64Seq;
    jpeg->i64TimeUs = frame.i64TimeUs;
    jpeg->tpPut = frame.tpPut;
    jpeg->nWidth = nWidth;
    jpeg->nHeight = nHeight;
    JpegRef old;  // released outside the lock
    {
        std::lock_guard lk(m_mtx);
        old = std::exchange(encoding.latest, std::move(jpeg));
        ++encoding.u64Encoded;
    }
    m_u64Encoded.fetch_add(1, std::memory_order_relaxed);
    // Passes the key rather than a pointer: the encoding may be erased before the handler runs, so
    // vWake looks it up again.
    asio::post(m_io, [this, key] { vWake(key); });
}

void Source::vWake(EncodingKey key) {
    JpegRef jpeg;
    {
        std::lock_guard lk(m_mtx);
        auto it = m_grEncodings.find(key);
        // By now the last viewer may have left, so that the encoding is gone or vDetach has given
        // its JPEG back.
        if (it == m_grEncodings.end() || !it->second->latest) return;
        Encoding& e = *it->second;
        jpeg = e.latest;
        // Waiters wanting a later frame move to the front and stay. With JPEG 7 and minimums 5, 8
        // and 7, the waiter for 8 remains while the other two are served. The order among waiters
        // is not kept.
        auto itKeep = std::partition(e.grWaiting.begin(), e.grWaiting.end(),
                                     [&](const Waiter& w) { return w.u64MinSeq > jpeg->u64Seq; });
        std::move(itKeep, e.grWaiting.end(), std::back_inserter(m_grWakeScratch));
        // Must fall by exactly the number removed; if it stayed too high, vPutFrame would wake the
        // encoder for nobody.
        m_nDemand.fetch_sub(static_cast<int>(e.grWaiting.end() - itKeep));
        e.grWaiting.erase(itKeep, e.grWaiting.end());
    }
    // vOnFrame only starts operations, it never comes back here.
    for (Waiter& w : m_grWakeScratch) w.pSession->vOnFrame(jpeg);
    // Drops the references to the sessions but keeps the vector's capacity for the next frame.
    m_grWakeScratch.clear();
}

Encoding* Source::pAttach(EncodingKey key) {
    // The announced size is the frames' own size: one encoding for both spellings.
    if (key.nWidth == m_opts.nWidth && key.nHeight == m_opts.nHeight) key.nWidth = key.nHeight = 0;
    std::lock_guard lk(m_mtx);
    auto it = m_grEncodings.find(key);
    if (it == m_grEncodings.end()) {
        std::size_t nLive = 0;
        // Counts only encodings with viewers; idle ones that the encoder has yet to erase do not
        // use up the limit.
        for (auto& kv : m_grEncodings) nLive += kv.second->nAttached > 0 ? 1 : 0;
        if (nLive >= m_opts.nMaxEncodings) return nullptr;
        it = m_grEncodings.emplace(key, std::make_unique<Encoding>(key)).first;
    }
    ++it->second->nAttached;
    // The map holds unique_ptrs, so this address stays the same while others come and go. It is
    // valid until the matching vDetach.
    return it->second.get();
}

// Called once for each successful pAttach. At zero the encoder may erase the encoding at any time,
// so a vCancelWait for it has to come first.
void Source::vDetach(Encoding* pEncoding) {
    // Declared before the lock and therefore destroyed after it, so the JPEG is released with
    // m_mtx free.
    JpegRef old;
    std::lock_guard lk(m_mtx);
    // The encoder erases it once unused; the frame it holds goes back to the pool now.
    if (--pEncoding->nAttached == 0) old = std::move(pEncoding->latest);
}

JpegRef Source::rTakeOrWait(Encoding* pEncoding, std::uint64_t u64MinSeq,
                            const std::shared_ptr<Session>& pSession) {
    {
        std::lock_guard lk(m_mtx);
        // With a minimum of 8, a stored frame 7 is too old and the session is queued, while 8 or 9
        // is returned at once.
        if (pEncoding->latest && pEncoding->latest->u64Seq >= u64MinSeq) return pEncoding->latest;
        pEncoding->grWaiting.push_back(Waiter{pSession, u64MinSeq});
        // Raised before the event. A frame put at the same moment either sees the demand or is
        // already in the store when the encoder answers the event.
        m_nDemand.fetch_add(1);
    }
    // Needed even if no further frame is put: the encoder can then encode the one already in the
    // store. Raised after m_mtx is released, as the woken encoder takes that mutex.
    vEvent();
    return {};
}

// Removes every entry of the session and lowers the demand to match; does nothing if it is not
// queued.
void Source::vCancelWait(Encoding* pEncoding, const Session* pSession) {
    std::vector<Waiter> grGone;  // the session may be released with them: outside the lock
    {
        std::lock_guard lk(m_mtx);
        auto& w = pEncoding->grWaiting;
        auto it = std::partition(w.begin(), w.end(),
                                 [&](const Waiter& x) { return x.pSession.get() != pSession; });
        m_nDemand.fetch_sub(static_cast<int>(w.end() - it));
        std::move(it, w.end(), std::back_inserter(grGone));
        w.erase(it, w.end());
    }
}

// Keeps one accept pending at a time; each completion starts the next, directly or after the pause
// that follows an error.
void Source::vAccept() {
    m_acceptor->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (m_bStopping) return;
        if (ec) {
            // Out of descriptors and the like: back off instead of spinning.
            m_timerAccept.expires_after(std::chrono::milliseconds(100));
            m_timerAccept.async_wait([this](boost::system::error_code ecWait) {
                if (!ecWait && !m_bStopping) vAccept();
            });
            return;
        }
        // Over the limit a client is accepted and closed at once, and accepting goes on. The limit
        // covers all registered sessions, not only viewers.
        if (m_grSessions.size() >= m_opts.nMaxConnections) {
            ++m_u64Refused;
            boost::system::error_code ecClose;
            socket.close(ecClose);
        } else {
            // This pointer is gone at the end of the block and m_grSessions holds weak ones, so
            // the source itself keeps a session alive only while it is queued as a Waiter.
            auto p = std::make_shared<Session>(*this, std::move(socket), ++m_u64NextSessionId);
            p->vStart();
        }
        vAccept();
    });
}

void Source::vRegister(std::uint64_t u64Id, const std::shared_ptr<Session>& pSession) {
    m_grSessions.emplace(u64Id, pSession);
}

// Works by id because a session that unregisters while being destroyed has no shared_ptr left to
// compare. An unknown id is ignored.
void Source::vUnregister(std::uint64_t u64Id) { m_grSessions.erase(u64Id); }

void Source::vSample() {
    const auto tpNow = std::chrono::steady_clock::now();
    const double dSeconds = std::chrono::duration<double>(tpNow - m_tpSample).count();
    // Guards the division, as the constructor calls this right after setting m_tpSample. Rates use
    // the measured time because the timer may fire late: 63 frames in 1.05 s still give 60.
    if (dSeconds > 0.0) {
        const std::uint64_t u64Put = m_u64Put.load(std::memory_order_relaxed);
        m_dFpsIn = static_cast<double>(u64Put - m_u64PutSample) / dSeconds;
        m_dFpsOut = static_cast<double>(m_u64Sent - m_u64SentSample) / dSeconds;
        m_u64PutSample = u64Put;
        m_u64SentSample = m_u64Sent;
        for (auto& [id, w] : m_grSessions) {
            if (auto p = w.lock()) p->vSample(dSeconds);
        }
    }
    m_tpSample = tpNow;
    m_timerSample.expires_after(std::chrono::seconds(1));
    m_timerSample.async_wait([this](boost::system::error_code ec) {
        if (!ec && !m_bStopping) vSample();
    });
}

// For the server thread only: the session map and the plain counters are read without a lock, and
// m_mtx covers just the encodings. The atomic counters are read one by one, so they may belong to
// slightly different moments.
nlohmann::json Source::jStats() const {
    nlohmann::json j;
    j["name"] = m_opts.strName;
    j["width"] = m_opts.nWidth;
    j["height"] = m_opts.nHeight;
    j["pixel_format"] = "gray";
    j["port"] = m_nPort;
    j["frames_put"] = m_u64Put.load(std::memory_order_relaxed);
    j["frames_encoded"] = m_u64Encoded.load(std::memory_order_relaxed);
    j["frames_sent"] = m_u64Sent;
    j["frames_rejected"] = m_u64Rejected.load(std::memory_order_relaxed);
    j["fps_in"] = m_dFpsIn;
    j["fps_out"] = m_dFpsOut;
    j["last_frame"] = {{"sequence", m_u64SeqPut.load(std::memory_order_relaxed)},
                       {"width", m_nLastWidth.load(std::memory_order_relaxed)},
                       {"height", m_nLastHeight.load(std::memory_order_relaxed)}};
    j["connections"] = m_grSessions.size();
    j["connections_refused"] = m_u64Refused;
    nlohmann::json jEncodings = nlohmann::json::array();
    {
        std::lock_guard lk(m_mtx);
        for (const auto& [key, p] : m_grEncodings) {
            if (p->nAttached == 0) continue;
            // Width and height 0 stand for the frame's own size, which is also how pAttach stores
            // a request for the announced size.
            jEncodings.push_back({{"quality", key.nQuality},
                                  {"width", key.nWidth},
                                  {"height", key.nHeight},
                                  {"viewers", p->nAttached},
                                  {"frames_encoded", p->u64Encoded}});
        }
    }
    j["encodings"] = std::move(jEncodings);
    nlohmann::json jViewers = nlohmann::json::array();
    for (const auto& [id, w] : m_grSessions) {
        // Sessions that are not viewers are part of the connection count above but are left out
        // here.
        if (auto p = w.lock(); p && p->bIsViewer()) jViewers.push_back(p->jStats());
    }
    j["viewers"] = std::move(jViewers);
    return j;
}

}  // namespace tavrel::stream
