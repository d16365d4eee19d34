"use strict";
// Capture -> displayed latency and received bitrate of the page's WebRTC view, at several viewer
// counts, each viewer a Chromium of its own. Runs in the viewers' namespace (webrtc_bench.sh).
// The capture time is stamped into each frame's pixels before the service encodes it
// (bench/peers/stamp.h: 40 bits of the driver's monotonic microseconds in black and white
// blocks across rows 16..47); each viewer draws every frame it presents into a canvas and reads
// it back.
// Also the CPU of the service and of Janus over the same window, per frame captured.
// Usage: node webrtc_bench.cjs NPM_DIR STREAM_URL BITRATE SECONDS SERVICE_PID JANUS_PID COUNT...
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { sleep, load, until, stats } = require("../../tests/browser/browser_util.cjs");
const { openViewer, figures } = require("../../tests/browser/webrtc_viewer.cjs");

const [npmDir, base, bitrateArg, secondsArg, servicePid, janusPid, ...countArgs] =
  process.argv.slice(2);
const kBitrate = Number(bitrateArg);
const kSeconds = Number(secondsArg);
const counts = countArgs.map(Number);
const kGoalP50Ms = 60;
const kGoalP99Ms = 100;
const kWarmupMs = 2000;

const puppeteer = load(npmDir);

// The wall clock less the monotonic one, in microseconds, as this process sees them; the
// browser's performance.timeOrigin + performance.now() is the same wall clock.
function wallMinusMonoUs() {
  let best = Infinity;
  for (let i = 0; i < 50; i++) {
    const a = process.hrtime.bigint();
    const wall = (performance.timeOrigin + performance.now()) * 1000;
    const b = process.hrtime.bigint();
    const mono = Number((a + b) / 2n) / 1000;
    best = Math.min(best, wall - mono);  // the least is the one least delayed between the reads
  }
  return best;
}

// In the page: every presented frame's stamp and the wall-clock time it was to be shown.
function startReading() {
  const kBits = 40, kTop = 16, kHeight = 32;
  const v = document.getElementById("webrtc-video");
  const block = Math.floor(Math.floor(v.videoWidth / kBits) / 16) * 16;
  const c = document.createElement("canvas");
  c.width = v.videoWidth;
  c.height = kTop + kHeight;
  const g = c.getContext("2d", { willReadFrequently: true });
  const out = { stamps: [], shownMs: [], unstamped: 0, presented: 0 };
  window.benchReadings = out;
  const onFrame = (now, meta) => {
    g.drawImage(v, 0, 0, c.width, c.height, 0, 0, c.width, c.height);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let us = 0, ok = block > 0;
    for (let bit = 0; ok && bit < kBits; bit++) {
      let sum = 0, n = 0;
      for (let y = kTop + 8; y < kTop + kHeight - 8; y++) {
        for (let x = bit * block + 4; x < (bit + 1) * block - 4; x++) {
          sum += d[(y * c.width + x) * 4];
          n++;
        }
      }
      const mean = sum / n;
      if (mean > 64 && mean < 192) ok = false;
      us = us * 2 + (mean >= 192 ? 1 : 0);
    }
    out.presented++;
    if (ok) {
      out.stamps.push(us);
      // The refresh the frame is to be shown at: a step of the display's 60 Hz.
      out.shownMs.push(performance.timeOrigin + (meta.expectedDisplayTime || now));
    } else {
      out.unstamped++;
    }
    v.requestVideoFrameCallback(onFrame);
  };
  v.requestVideoFrameCallback(onFrame);
}

// User + system CPU of a process so far, in ms (the kernel's clock ticks are 10 ms).
function cpuMs(pid) {
  const stat = fs.readFileSync("/proc/" + pid + "/stat", "utf8");
  const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(f[11]) + Number(f[12])) * 10;
}
const framesPut = async () => (await stats(base)).frames_put;

const quantile = (sorted, q) =>
  sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : NaN;

async function measure(count, tmp) {
  const viewers = [];
  const problems = [];
  try {
    for (let i = 0; i < count; i++) {
      viewers.push(await openViewer(puppeteer, base + "/#webrtc", path.join(tmp, count + "-" + i),
                                    problems, "viewer " + (i + 1)));
    }
    for (const v of viewers) {
      await until(v.label + "'s picture", async () => {
        const f = await figures(v.page);
        if (!f.webrtc) throw new Error(v.label + " fell back to MJPEG: " + f.note);
        return f.framesDecoded > 0;
      });
    }
    await sleep(kWarmupMs);
    const before = await Promise.all(viewers.map((v) => figures(v.page)));
    await Promise.all(viewers.map((v) => v.page.evaluate(startReading)));
    const cpu0 = [cpuMs(servicePid), cpuMs(janusPid)], put0 = await framesPut();
    await sleep(kSeconds * 1000);
    const cpu1 = [cpuMs(servicePid), cpuMs(janusPid)], put1 = await framesPut();
    const readings = await Promise.all(viewers.map((v) => v.page.evaluate(() => window.benchReadings)));
    const after = await Promise.all(viewers.map((v) => figures(v.page)));
    const offsetUs = wallMinusMonoUs();
    const nowMonoUs = Number(process.hrtime.bigint() / 1000n);
    const kWrap = 2 ** 40;  // the stamp holds the low 40 bits
    const latencies = [];
    let unstamped = 0, presented = 0;
    for (const r of readings) {
      unstamped += r.unstamped;
      presented += r.presented;
      r.stamps.forEach((s, i) => {
        const mono = s + Math.round((nowMonoUs - s) / kWrap) * kWrap;
        latencies.push(r.shownMs[i] - (mono + offsetUs) / 1000);
      });
    }
    latencies.sort((a, b) => a - b);
    const kbps = before.map((b, i) => {
      const a = after[i];
      return (a.bytesReceived - b.bytesReceived) * 8 / ((a.statsTime - b.statsTime) / 1000) / 1000;
    });
    const meanKbps = kbps.reduce((x, y) => x + y, 0) / kbps.length;
    const p50 = quantile(latencies, 0.5), p99 = quantile(latencies, 0.99);
    console.log(
      "viewers=" + count +
      " frames=" + latencies.length + " unstamped=" + unstamped +
      " shown_fps_per_viewer=" + (presented / count / kSeconds).toFixed(1) +
      " latency_p50_ms=" + p50.toFixed(1) + " (" + (p50 / kGoalP50Ms).toFixed(2) + " of the " +
      kGoalP50Ms + " ms goal)" +
      " latency_p99_ms=" + p99.toFixed(1) + " (" + (p99 / kGoalP99Ms).toFixed(2) + " of the " +
      kGoalP99Ms + " ms goal)" +
      " kbit_s_per_viewer=" + meanKbps.toFixed(0) + " (" + (meanKbps * 1000 / kBitrate).toFixed(2) +
      " of the setting)" +
      " service_cpu_ms_per_frame=" + ((cpu1[0] - cpu0[0]) / (put1 - put0)).toFixed(2) +
      " janus_cpu_ms_per_frame=" + ((cpu1[1] - cpu0[1]) / (put1 - put0)).toFixed(2));
    if (problems.length) console.log("  problems: " + problems.join("; "));
  } finally {
    for (const v of viewers) await v.browser.close().catch(() => {});
  }
}

async function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "webrtc-bench-"));
  try {
    for (const n of counts) await measure(n, tmp);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.log("FAIL " + String(e.stack || e));
  process.exit(1);
});
