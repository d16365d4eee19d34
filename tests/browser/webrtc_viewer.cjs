"use strict";
// Viewers of the page's WebRTC view in Debian's Chromium, for the WebRTC test and its bench.
// Each viewer is a browser of its own: in one Chromium only the front tab presents frames.
const fs = require("node:fs");
const path = require("node:path");

const kWaitMs = 20000; // against hangs

function load(npmDir) {
  return require(require.resolve("puppeteer-core", { paths: [npmDir] }));
}

// A browser showing URL; problems (console errors, script errors) are pushed to `problems`.
async function openViewer(puppeteer, url, profileDir, problems, label) {
  fs.mkdirSync(profileDir, { recursive: true });
  const args = ["--no-first-run", "--disable-gpu", "--disable-quic", "--disable-sync",
    "--disable-background-networking", "--disable-component-update", "--hide-scrollbars",
    "--autoplay-policy=no-user-gesture-required"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox"); // refused as root
  const browser = await puppeteer.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    userDataDir: path.join(profileDir, "profile"),
    args,
    defaultViewport: { width: 1366, height: 900, deviceScaleFactor: 1 },
    timeout: 60000,
    protocolTimeout: 60000,
  });
  const page = await browser.newPage();
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(label + " console: " + m.text());
  });
  page.on("pageerror", (e) => problems.push(label + " script error: " + e.message));
  const tOpen = Date.now();
  await page.goto(url, { waitUntil: "domcontentloaded", timeout: kWaitMs });
  return { browser, page, label, tOpen };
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

module.exports = { kWaitMs, load, openViewer, figures };
