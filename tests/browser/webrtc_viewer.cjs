"use strict";
// Viewers of the page's WebRTC view in Debian's Chromium, for the WebRTC test and its bench.
// Each viewer is a browser of its own: in one Chromium only the front tab presents frames.
const fs = require("node:fs");
const path = require("node:path");
const { kWaitMs, launch } = require("./browser_util.cjs");

// A browser showing URL; problems (console errors, script errors) are pushed to `problems`.
async function openViewer(puppeteer, url, profileDir, problems, label) {
  fs.mkdirSync(profileDir, { recursive: true });
  const browser = await launch(puppeteer, { userDataDir: path.join(profileDir, "profile"),
    height: 900, args: ["--autoplay-policy=no-user-gesture-required",
      // Its own address as an mDNS name needs multicast, which a namespace without a route cannot
      // send: the candidate then never comes. The plain address is what Janus resolves anyway.
      "--disable-features=WebRtcHideLocalIpsWithMdns"] });
  // The browser's own first tab: a second one could be left behind it, where nothing is shown.
  const page = (await browser.pages())[0] || (await browser.newPage());
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(label + " console: " + m.text());
  });
  page.on("pageerror", (e) => problems.push(label + " script error: " + e.message));
  // The page's conversation with the gateway, to tell what went wrong when something does.
  const tOpen = Date.now();
  const talk = [];
  const gateway = (u) => /\/janus(\/|\?|$)/.test(new URL(u).pathname + new URL(u).search);
  const say = (line) => {
    talk.push(((Date.now() - tOpen) / 1000).toFixed(2) + " s " + line.replace(/\s+/g, " ").slice(0, 300));
    if (talk.length > 60) talk.shift();
  };
  page.on("request", (r) => {
    if (gateway(r.url())) say(r.method() + " " + new URL(r.url()).pathname + " " + (r.postData() || ""));
  });
  page.on("response", async (r) => {
    if (!gateway(r.url())) return;
    let body = "";
    try {
      body = await r.text();
    } catch (e) {
      body = "(" + e.message + ")";
    }
    say("  -> " + r.status() + " " + body);
  });
  page.on("requestfailed", (r) => {
    if (gateway(r.url())) say("  -> failed " + (r.failure() ? r.failure().errorText : ""));
  });
  page.on("console", (m) => say("console " + m.type() + ": " + m.text()));
  await page.goto(url, { waitUntil: "domcontentloaded", timeout: kWaitMs });
  return { browser, page, label, tOpen, talk };
}

// What the page's WebRTC view tells of itself: its note, its state line, the video's size and
// the receiver's counters from getStats() (the page keeps them on the video element).
function figures(page) {
  return page.evaluate(() => {
    const v = document.getElementById("webrtc-video");
    const n = (s) => (s === undefined ? null : Number(s));
    return {
      note: document.getElementById("note").textContent,
      state: document.getElementById("webrtc-state").textContent,
      webrtc: document.querySelector("#webrtc-views input[value=webrtc]").checked,
      width: v.videoWidth,
      height: v.videoHeight,
      firstFrameMs: n(v.dataset.firstFrameMs),
      framesDecoded: n(v.dataset.framesDecoded),
      bytesReceived: n(v.dataset.bytesReceived),
      statsTime: n(v.dataset.statsTime),
    };
  });
}

module.exports = { openViewer, figures };
