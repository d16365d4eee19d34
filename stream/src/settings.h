// Everything a source can be told: each default is defined here once, each environment variable
// is named once in settings.cpp.
#pragma once

#include <tavrel/stream.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::stream {

// Who may change the source's controls (credentials, where set, are asked of everyone first).
enum class ControlAccess {
    kLoopback,  // without credentials: clients on this machine only; with them: every client
    kOpen,      // every client that may watch
    kOff,       // nobody: the controls are only shown
};

struct Settings {
    std::string strName;
    int nWidth = 0;  // as announced by PutVideo
    int nHeight = 0;

    // The first live source takes this port, the next one the port after; 0: every source gets a
    // free port from the kernel.
    int nBasePort = kDefaultPort;
    // Empty: every IPv4 interface. "::" serves IPv6 and IPv4 (dual stack); any other literal
    // address serves that address only.
    std::string strBind;
    // A request must arrive whole within this time (slow-drip clients are closed).
    std::chrono::milliseconds msRequestTimeout{5000};
    // A viewer that takes no byte for this long is closed; one that reads slowly is not.
    std::chrono::milliseconds msStallTimeout{10000};

    // Admission. Connections count against their client: an IPv4 address, or the IPv6 prefix
    // of this many bits (a host has a whole /64 to pick addresses from).
    int nIpv6PrefixBits = 64;
    std::size_t nMaxConnections = 256;
    // A small share of the server per client: it takes 16 clients to fill it.
    std::size_t nMaxConnectionsPerAddress = 16;
    // The last connections are kept for clients that hold none (at most half the server).
    std::size_t nReservedConnections = 32;
    // What a refused client is told to wait before it tries again.
    std::chrono::seconds secRetryAfter{5};
    // Distinct (quality, size) encodings besides the default one, which always has room.
    std::size_t nMaxEncodings = 16;
    std::size_t nMaxEncodingsPerAddress = 4;
    // Unsent bytes a viewer's socket may hold (TCP_NOTSENT_LOWAT): a slow viewer's next frame is
    // taken when the last one is nearly out, so it is the newest one.
    int nSendQueueBytes = 32 * 1024;

    // Origins whose pages may read the responses (Access-Control-Allow-Origin); "*" allows any.
    std::vector<std::string> grAllowedOrigins;
    // "user:password" for HTTP Basic authentication; empty: none asked.
    std::string strCredentials;
    // Why the credentials that were configured cannot be used ("TAVREL_STREAM_CREDENTIALS_FILE:
    // not found"); while set, every request is refused rather than served without them.
    std::string strCredentialsFault;
    // Names a request's Host may give besides IP literals and "localhost": the machine's own host
    // names and TAVREL_STREAM_HOSTS, in lower case without a trailing dot; "*" accepts any name.
    std::vector<std::string> grHosts;

    // Changing and saving the controls (POST /controls, /controls/save).
    ControlAccess eControlAccess = ControlAccess::kLoopback;

    // HTTPS instead of HTTP: PEM files of the certificate (with its chain) and of its private
    // key. Both or neither; a pair that cannot be used leaves the source unserved, never served
    // in clear.
    std::string strTlsCert;
    std::string strTlsKey;

    // The WebRTC gateway's HTTP API (Janus, e.g. "http://host:8088/janus") that the page offers
    // as its low-bandwidth view, and the gateway's mountpoint of this stream; empty: none.
    std::string strWebrtcGateway;
    int nWebrtcMountpoint = 1;

    // /stats.json is rebuilt at most this often, however often it is asked.
    std::chrono::milliseconds msStatsCache{200};
    // Encoder threads: the machine's cores less one, at least two, at most this many.
    unsigned nMaxEncoderThreads = 8;

    // ---- H.264 over RTP (off unless TAVREL_H264_RTP names a receiver)
    // Where RTP goes (RTCP to and from the port after); an empty host: no H.264 output.
    std::string strH264Host;
    int nH264Port = 0;
    long nH264Bitrate = 2000000;             // bits/s; also the VBV cap
    std::string strH264Encoder = "libx264";  // any libavcodec H.264 encoder, by name
    int nH264Fps = 0;                        // 0: the rate frames are put at
    // A keyframe this often, and on a receiver's request (PLI, FIR) no more often than the gap.
    std::chrono::milliseconds msH264KeyframeInterval{2000};
    std::chrono::milliseconds msH264MinKeyframeGap{500};
    // RTP payload bytes per packet: within a 1500-byte MTU with IP, UDP and any tunnel headers.
    std::size_t nH264MaxPayload = 1200;
    // The encoder's threads (slices of one frame): more cost more CPU per frame in the hand-offs
    // between them (about a third more at 15 than at 4 here) for little less latency.
    int nH264EncoderThreads = 4;
    bool bH264() const { return !strH264Host.empty(); }
};

// The names of the TLS settings, for the lines that tell what is wrong with them.
extern const char kTlsCertVariable[];
extern const char kTlsKeyVariable[];

// The defaults above, changed by the environment (see stream/README.md); invalid values
// are reported on stderr and ignored. Credentials are never printed.
Settings settingsFromEnvironment(std::string strName, int nWidth, int nHeight);

// A host name as given (letters, digits, '-', '.', '_', '~'), and as compared: lower case,
// without a trailing dot.
bool bHostNameSyntax(std::string_view s);
std::string strNormalHost(std::string_view s);

// The names this machine answers to without being told: its host name, that name's first
// label, the label in .local (mDNS), and in each search domain of the resolver's configuration
// (resolv.conf's text): the names the network's DNS gives it, as a DHCP server hands them out.
std::vector<std::string> grMachineNames(std::string_view strHostName,
                                        std::string_view strResolvConf);

// Encoder threads for this machine.
unsigned nEncoderThreads(const Settings& settings);

}  // namespace tavrel::stream
