"use strict";
// The page's WebRTC view end to end: the service's H.264 through Janus to Debian's Chromium, all
// in namespaces of the test's own (webrtc.sh). Runs in the viewers' namespace.
// Usage: node webrtc_test.cjs NPM_DIR ARTEFACT_DIR STREAM_URL BITRATE JANUS_PID
// Every wait is a hang guard; a viewer that joins mid-stream is judged by the keyframe counters:
// its picture comes from a keyframe forced on its request, not from the next scheduled one.

const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { kWaitMs, sleep, load, until, stats: statsOf, steps } = require("./browser_util.cjs");
const { openViewer, figures } = require("./webrtc_viewer.cjs");

const [npmDir, artefactDir, base, bitrateArg, janusPid] = process.argv.slice(2);
if (!npmDir || !artefactDir || !base || !bitrateArg || !janusPid) {
  console.error("usage: node webrtc_test.cjs NPM_DIR ARTEFACT_DIR STREAM_URL BITRATE JANUS_PID");
  process.exit(2);
}
const kBitrate = Number(bitrateArg);
const kWidth = 1280;
const kHeight = 800;
const kWindowS = 10;      // the rate and bitrate are measured over this long
const kWholeMs = 80000;   // the whole run, below ctest's timeout

const puppeteer = load(npmDir);
const viewers = [];
const problems = [];

async function closeAll() {
  for (const v of viewers.splice(0)) await v.browser.close().catch(() => {});
}
// A failed step shows each viewer's conversation with the gateway.
const { step, finish } = steps({ wholeMs: kWholeMs, cleanUp: closeAll, onFail: () => {
  for (const v of viewers) {
    console.log("     " + v.label + " and the gateway:\n       " + v.talk.join("\n       "));
  }
} });

const stats = () => statsOf(base);
// Keyframes the service's H.264 output sent, from its figures.
const keyframesSent = (s) => s.h264.keyframes_sent;
// Those that answered a keyframe request.
const keyframesForced = (s) => s.h264.keyframes_forced;

async function main() {
  fs.mkdirSync(artefactDir, { recursive: true });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "webrtc-browser-"));
  try {
    await run(tmp);
  } finally {
    await closeAll();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

async function run(tmp) {
  let first;
  await step("the WebRTC view plays the stream at 1280x800", async () => {
    first = await openViewer(puppeteer, base + "/#webrtc", path.join(tmp, "a"), problems, "viewer 1");
    viewers.push(first);
    const f = await until("a picture", async () => {
      const f = await figures(first.page);
      assert.ok(f.webrtc, "the view fell back to MJPEG: " + f.note);
      return f.width > 0 && f.framesDecoded > 0 && f;
    });
    assert.deepEqual([f.width, f.height], [kWidth, kHeight]);
    // The MJPEG stream is closed while WebRTC plays: no stream viewer at the server.
    await until("the MJPEG stream to close", async () =>
      (await stats()).viewers.every((v) => v.kind !== "stream"));
  });

  await step("frames decoded keep the capture rate and the bitrate its setting", async () => {
    // The page samples getStats() once a second: wait for a fresh sample at each end.
    const fresh = async (after) => until("a fresh getStats() sample", async () => {
      const f = await figures(first.page);
      return f.statsTime > after && f;
    });
    const s0 = await stats();
    const t0 = Date.now();
    const a = await fresh(0);
    await sleep(kWindowS * 1000);
    const b = await fresh(a.statsTime);
    const s1 = await stats();
    const t1 = Date.now();
    const dt = (b.statsTime - a.statsTime) / 1000;
    const fps = (b.framesDecoded - a.framesDecoded) / dt;
    const captured = (s1.frames_put - s0.frames_put) / ((t1 - t0) / 1000);
    const kbps = (b.bytesReceived - a.bytesReceived) * 8 / dt / 1000;
    console.log("     decoded " + fps.toFixed(1) + " fps of " + captured.toFixed(1) +
                " captured (" + (fps / captured).toFixed(2) + "); received " + kbps.toFixed(0) +
                " kbit/s for a setting of " + kBitrate / 1000 + " kbit/s (" +
                (kbps * 1000 / kBitrate).toFixed(2) + "x)");
    assert.ok(captured > 0, "frames are captured");
    assert.ok(fps >= 0.8 * captured, "decoded " + fps.toFixed(1) + " fps");
    assert.ok(kbps * 1000 < 1.3 * kBitrate, "received " + kbps.toFixed(0) + " kbit/s");
    await first.page.screenshot({ path: path.join(artefactDir, "webrtc.png") });
  });

  await step("a viewer joining mid-stream gets a picture at once (a keyframe on request)", async () => {
    const before = await stats();
    const second = await openViewer(puppeteer, base + "/#webrtc", path.join(tmp, "b"), problems,
                                    "viewer 2");
    viewers.push(second);
    const f = await until("the second viewer's picture", async () => {
      const f = await figures(second.page);
      assert.ok(f.webrtc, "the view fell back to MJPEG: " + f.note);
      return f.firstFrameMs !== null && f;
    });
    // The IDR that gave it was one sent on the new viewer's request (Janus forwards its PLI):
    // by the time the picture shows, a keyframe has been forced, so it did not wait for the next
    // scheduled one.
    const atPicture = await stats();
    console.log("     first picture " + f.firstFrameMs + " ms after asking to watch; keyframes " +
                "sent " + (keyframesSent(atPicture) - keyframesSent(before)) + ", forced " +
                (keyframesForced(atPicture) - keyframesForced(before)) + " since");
    assert.ok(keyframesForced(atPicture) > keyframesForced(before),
              "no keyframe forced by the first picture: " + JSON.stringify(atPicture.h264));
    assert.ok(keyframesSent(atPicture) > keyframesSent(before));
    // The first viewer goes on.
    const a = await figures(first.page);
    await until("the first viewer's next frames", async () =>
      (await figures(first.page)).framesDecoded > a.framesDecoded);
  });

  await step("the viewer switches to MJPEG and back", async () => {
    await first.page.click("#webrtc-views input[value=mjpeg]");
    await first.page.waitForFunction((w) => {
      const v = document.getElementById("view");
      return !v.hidden && v.naturalWidth === w && location.hash === "";
    }, { timeout: kWaitMs }, kWidth);
    await until("the MJPEG stream to be served", async () =>
      (await stats()).viewers.some((v) => v.kind === "stream"));
    await first.page.click("#webrtc-views input[value=webrtc]");
    await until("a new picture", async () => (await figures(first.page)).firstFrameMs !== null);
    assert.equal(await first.page.evaluate(() => location.hash), "#webrtc");
    await until("the MJPEG stream to close", async () =>
      (await stats()).viewers.every((v) => v.kind !== "stream"));
  });

  await step("no console error on the way", async () => assert.deepEqual(problems, []));

  await step("the gateway going away puts the view back on MJPEG, saying why", async () => {
    process.kill(Number(janusPid), "SIGKILL");
    const f = await until("the fallback", async () => {
      const f = await figures(first.page);
      return !f.webrtc && f;
    });
    assert.match(f.note, /^WebRTC unavailable: .*; showing MJPEG$/);
    console.log("     " + f.note);
    await first.page.waitForFunction((w) => {
      const v = document.getElementById("view");
      return !v.hidden && v.naturalWidth === w;
    }, { timeout: kWaitMs }, kWidth);
    await until("the MJPEG stream to be served", async () =>
      (await stats()).viewers.some((v) => v.kind === "stream"));
  });
}

finish(main(), "; screenshot in " + artefactDir);
