"use strict";
// What the browser tests and the WebRTC bench share: puppeteer-core from the npm folder, Debian's
// Chromium launched the same way, waits that only guard against hangs, the server's figures, and
// a run of named steps.
const assert = require("node:assert/strict");

const kWaitMs = 20000; // against hangs

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const elapsed = (t0) => ((Date.now() - t0) / 1000).toFixed(1) + " s";

function load(npmDir) {
  return require(require.resolve("puppeteer-core", { paths: [npmDir] }));
}

// Polls pred until it gives something true, and gives that; throws after timeoutMs.
async function until(what, pred, timeoutMs = kWaitMs) {
  const tEnd = Date.now() + timeoutMs;
  while (Date.now() < tEnd) {
    const v = await pred();
    if (v) return v;
    await sleep(100);
  }
  throw new Error("timed out waiting for " + what);
}

// Headless Chromium with a profile of its own, that reaches out to nothing by itself; `args` adds
// switches, `height` is the viewport's.
function launch(puppeteer, { userDataDir, args = [], height }) {
  const all = ["--no-first-run", "--disable-gpu", "--disable-quic", "--disable-sync",
    "--disable-background-networking", "--disable-component-update", "--hide-scrollbars", ...args];
  if (process.getuid && process.getuid() === 0) all.push("--no-sandbox"); // refused as root
  return puppeteer.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    userDataDir,
    args: all,
    defaultViewport: { width: 1366, height, deviceScaleFactor: 1 },
    timeout: 60000,
    protocolTimeout: 60000,
  });
}

async function stats(base) {
  const r = await fetch(base + "/stats.json", { cache: "no-store" });
  assert.equal(r.status, 200);
  return r.json();
}

// Steps that each say "ok" or "FAIL" with how long they took; a failed one fails the run and the
// next ones still run (onFail adds what helps to tell why). The whole run is guarded: past wholeMs
// it cleans up and exits 1, below ctest's timeout.
function steps({ wholeMs, cleanUp, onFail = () => {} }) {
  const tStart = Date.now();
  let failed = false;
  const guard = setTimeout(async () => {
    console.log("FAIL: the whole run took over " + wholeMs / 1000 + " s");
    await cleanUp();
    process.exit(1);
  }, wholeMs);

  async function step(name, fn) {
    const t0 = Date.now();
    try {
      await fn();
      console.log("ok   " + name + " (" + elapsed(t0) + ")");
    } catch (e) {
      failed = true;
      console.log("FAIL " + name + " (" + elapsed(t0) + ")\n     " +
                  String(e.stack || e).replace(/\n/g, "\n     "));
      onFail();
    }
  }

  // The run's end once `done` settles: cleaned up, a last line that says how it went and `tail`,
  // and the exit status.
  function finish(done, tail) {
    return done
      .catch((e) => {
        failed = true;
        console.log("FAIL " + String(e.stack || e));
      })
      .then(cleanUp)
      .then(() => {
        clearTimeout(guard);
        console.log((failed ? "FAILED" : "passed") + " in " + elapsed(tStart) + tail);
        process.exit(failed ? 1 : 0);
      });
  }

  return { step, finish };
}

module.exports = { kWaitMs, sleep, elapsed, load, until, launch, stats, steps };
