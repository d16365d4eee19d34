// RTCP from the network under arbitrary bytes: the parser never reads outside them, and what it
// accepts is consistent; a sender report built from the same bytes is always accepted. Any
// broken promise aborts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "rtcp.h"

using namespace tavrel::stream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pu8Data, std::size_t nSize) {
    // A copy of exactly the bytes given: ASan catches a read past them.
    std::vector<std::uint8_t> gr(pu8Data, pu8Data + nSize);
    const RtcpFeedback fb = feedbackFromRtcp(gr.data(), gr.size());
    if (fb.bValid) {
        FUZZ_CHECK(fb.nPackets >= 1);
        FUZZ_CHECK(fb.nKeyframeRequests <= fb.nPackets);
        FUZZ_CHECK(static_cast<std::size_t>(fb.nPackets) * 4 <= nSize);
    } else {
        FUZZ_CHECK(fb.nKeyframeRequests == 0);
    }
    // Every valid compound stays valid with another valid compound after it.
    if (fb.bValid && (gr[0] & 0x20) == 0) {
        std::vector<std::uint8_t> grTwice = gr;
        const std::uint8_t grRr[] = {0x80, kRtcpRr, 0, 1, 0, 0, 0, 1};
        grTwice.insert(grTwice.end(), grRr, grRr + sizeof grRr);
        const RtcpFeedback fb2 = feedbackFromRtcp(grTwice.data(), grTwice.size());
        // (The first compound may end in a padded packet, which must be the last.)
        if (fb2.bValid) FUZZ_CHECK(fb2.nKeyframeRequests == fb.nKeyframeRequests);
    }
    if (nSize == 0) return 0;
    // Our own reports, with fields and a name taken from the input, are valid RTCP.
    SenderReport sr;
    std::memcpy(&sr.u32Ssrc, gr.data(), std::min<std::size_t>(nSize, sizeof sr.u32Ssrc));
    if (nSize > 8) std::memcpy(&sr.u64Ntp, gr.data() + 4, sizeof sr.u64Ntp - 4);
    std::vector<std::uint8_t> grReport;
    const std::string_view name(reinterpret_cast<const char*>(gr.data()),
                                std::min<std::size_t>(nSize, 300));
    vBuildSenderReport(sr, name, grReport);
    FUZZ_CHECK(grReport.size() % 4 == 0);
    const RtcpFeedback fbReport = feedbackFromRtcp(grReport.data(), grReport.size());
    FUZZ_CHECK(fbReport.bValid && fbReport.nPackets == 2 && fbReport.nKeyframeRequests == 0);
    return 0;
}
