#include <string>
#include <string_view>
#include <utility>

#include "handler.h"

namespace tavrel::stream {

namespace {

std::string strHtmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The viewer's own parameters go on to the stream the page shows; they were validated, so they
// are plain numbers. The page's script builds the same URL, in the same order, when a viewer
// changes a choice.
std::string strStreamUrl(const ViewParams& p) {
    std::string s = "stream.mjpg";
    char sep = '?';
    auto add = [&](const std::string& item) {
        s += sep;
        s += item;
        sep = '&';
    };
    if (p.nFpsCap > 0) add("fps=" + std::to_string(p.nFpsCap));
    if (p.nQuality != kDefaultQuality) add("compression=" + std::to_string(p.nQuality));
    if (p.nWidth > 0)
        add("resolution=" + std::to_string(p.nWidth) + "x" + std::to_string(p.nHeight));
    return s;
}

}  // namespace

// The page's files, embedded at build time (page/).
namespace page {
extern const std::string_view kIndexHtml;
extern const std::string_view kPageCss;
extern const std::string_view kPageJs;
}  // namespace page

// Everything is inline: robot networks have no internet. Without JavaScript the page is the
// plain picture; the script shows the plots and the controls. The page's defaults come from
// here (data attributes), so each is written once.
std::string strPage(const Settings& opts, const ViewParams& params) {
    const std::string strName = strHtmlEscape(opts.strName);
    const std::string strW = std::to_string(opts.nWidth);
    const std::string strH = std::to_string(opts.nHeight);
    const bool bSized = opts.nWidth > 0 && opts.nHeight > 0;
    // The picture keeps the full frame's size on screen whatever size the viewer streams at;
    // the controls below it take the same width.
    const std::pair<std::string_view, std::string> aFields[] = {
        {"name", strName},
        {"width", strW},
        {"height", strH},
        {"quality", std::to_string(kDefaultQuality)},
        {"frame_style", bSized ? " style=\"--frame-width:" + strW + "px\"" : ""},
        {"size_attrs", bSized ? " width=\"" + strW + "\" height=\"" + strH + "\"" : ""},
        {"stream_url", strStreamUrl(params)},
        // Basic credentials over plain HTTP can be read by anyone on the way.
        {"clear_note", !opts.strCredentials.empty() && opts.strTlsCert.empty()
                           ? "<p class=\"dim\" id=\"clear\">The credentials travel in clear: this "
                             "server has no TLS.</p>"
                           : ""},
        {"webrtc_gateway", strHtmlEscape(opts.strWebrtcGateway)},
        {"webrtc_mountpoint", std::to_string(opts.nWebrtcMountpoint)},
        {"page.css", std::string(page::kPageCss)},
        {"page.js", std::string(page::kPageJs)},
    };
    std::string s;
    s.reserve(page::kIndexHtml.size() + page::kPageCss.size() + page::kPageJs.size() + 512);
    std::string_view rest = page::kIndexHtml;
    for (;;) {
        const size_t nOpen = rest.find("{{");
        const size_t nClose = nOpen == std::string_view::npos ? nOpen : rest.find("}}", nOpen);
        if (nClose == std::string_view::npos) break;
        s += rest.substr(0, nOpen);
        const std::string_view key = rest.substr(nOpen + 2, nClose - nOpen - 2);
        for (const auto& [k, v] : aFields)
            if (k == key) s += v;
        rest.remove_prefix(nClose + 2);
    }
    s += rest;
    return s;
}

}  // namespace tavrel::stream
