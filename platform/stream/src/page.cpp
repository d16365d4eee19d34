/*
 * Builds the HTML page a browser gets for a source: a heading with name and size, an image that
 * loads the MJPEG stream, and a line of live figures. strPage joins fixed text blocks with the
 * escaped name and a stream address rebuilt from the viewer's parameters. The script in the page
 * then keeps fetching stats.json to refresh the figures.
 */
#include <string>

#include "handler.h"

namespace tavrel::stream {

namespace {

std::string strHtmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // One pass over the input, so the ampersand of an inserted entity is not escaped again. Quotes
    // are covered because the result also goes into a quoted attribute.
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
// are plain numbers.
std::string strStreamUrl(const ViewParams& p) {
    std::string s = "stream.mjpg";
    char sep = '?';
    // The first item gets '?', later ones '&': a cap of 10 and quality 50 give
    // stream.mjpg?fps=10&compression=50.
    auto add = [&](const std::string& item) {
        s += sep;
        s += item;
        sep = '&';
    };
    if (p.nFpsCap > 0) add("fps=" + std::to_string(p.nFpsCap));
    // 80 is the default in ViewParams, so leaving it out changes nothing; the two must change
    // together.
    if (p.nQuality != 80) add("compression=" + std::to_string(p.nQuality));
    if (p.nWidth > 0)
        add("resolution=" + std::to_string(p.nWidth) + "x" + std::to_string(p.nHeight));
    return s;
}

constexpr const char* kHead = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width">
<title>)html";

// Starts by closing the title and ends inside an open h1, so the name belongs both before and
// after it.
constexpr const char* kStyle = R"html(</title>
<style>
body { margin: 0; padding: 12px; background: #222; color: #bbb; font: 14px sans-serif; }
h1 { margin: 0 0 8px; font-size: 18px; font-weight: normal; }
#view { display: block; background: #000; max-width: 100%; }
#figures { margin-top: 8px; font-family: monospace; white-space: pre; }
</style>
</head>
<body>
<h1>)html";

// The next poll is scheduled only when the last fetch has ended, well or badly, so requests do not
// pile up. The figures go in through textContent and are not parsed as markup.
constexpr const char* kScript = R"html(<script>
(function () {
  const el = document.getElementById("figures");
  function show(s) {
    let text = "frames put " + s.frames_put + " (" + s.fps_in.toFixed(1) + " fps)" +
      "   encoded " + s.frames_encoded + "   sent " + s.frames_sent +
      " (" + s.fps_out.toFixed(1) + " fps)   viewers " + s.viewers.length +
      "   last frame " + s.last_frame.width + "\u00d7" + s.last_frame.height;
    for (const v of s.viewers) {
      text += "\n  " + v.address + "  " + v.kind + "  q" + v.quality + "  " +
        v.fps.toFixed(1) + " fps  sent " + v.frames_sent + "  skipped " + v.frames_skipped;
    }
    el.textContent = text;
  }
  function poll() {
    fetch("stats.json", { cache: "no-store" })
      .then((r) => r.json())
      .then(show)
      .catch(() => { el.textContent = "figures unavailable"; })
      .finally(() => setTimeout(poll, 1000));
  }
  poll();
})();
</script>
</body>
</html>
)html";

}  // namespace

std::string strPage(const Settings& opts, const ViewParams& params) {
    const std::string strName = strHtmlEscape(opts.strName);
    std::string s = kHead;
    s += strName;
    s += kStyle;
    s += strName + " <span id=\"size\">" + std::to_string(opts.nWidth) + "&times;" +
         std::to_string(opts.nHeight) + "</span></h1>\n";
    s += "<img id=\"view\" src=\"" + strStreamUrl(params) + "\" alt=\"" + strName + "\">\n";
    s += "<div id=\"figures\">waiting for figures</div>\n";
    s += kScript;
    return s;
}

}  // namespace tavrel::stream
