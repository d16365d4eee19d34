"use strict";
// The viewer page in Debian's Chromium: what a person sees and does on it.
// Usage: node page_test.cjs STREAM_SOURCE NPM_DIR ARTEFACT_DIR
// Every wait is a hang guard only; nothing here is timed.

const { execFileSync, spawn } = require("node:child_process");
const crypto = require("node:crypto");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");
const { kWaitMs, sleep, load, until, launch, stats, steps } = require("./browser_util.cjs");

const [sourceProgram, npmDir, artefactDir] = process.argv.slice(2);
if (!sourceProgram || !npmDir || !artefactDir) {
  console.error("usage: node page_test.cjs STREAM_SOURCE NPM_DIR ARTEFACT_DIR");
  process.exit(2);
}
const puppeteer = load(npmDir);

const kWidth = 1280;
const kHeight = 800;
const kName = "Vision";
const kWholeMs = 200000; // the whole run, below ctest's timeout

const cleanups = [];
async function cleanUp() {
  while (cleanups.length) {
    try {
      await cleanups.pop()();
    } catch (e) {
      console.error("cleanup: " + e.message);
    }
  }
}
const { step, finish } = steps({ wholeMs: kWholeMs, cleanUp });

// The source: the virtual camera's moving scene at about 30 fps, on a port of its own; env:
// stream settings of its own.
async function startSource(env = {}) {
  const child = spawn(sourceProgram, [String(kWidth), String(kHeight), kName], {
    stdio: ["pipe", "pipe", "inherit"],
    env: Object.assign({}, process.env, env),
  });
  cleanups.push(async () => {
    if (child.exitCode === null) child.kill("SIGKILL");
  });
  const lines = readline.createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the source did not start")), kWaitMs);
    child.once("exit", (code) => reject(new Error("the source exited with " + code)));
    lines.on("line", (line) => {
      const m = /^port (\d+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
  });
  return { child, port, send: (cmd) => child.stdin.write(cmd + "\n") };
}

const streamViewers = (s) => s.viewers.filter((v) => v.kind === "stream");

// Pixels of every plot, so two moments can be compared.
const plotPixels = () =>
  Array.from(document.querySelectorAll("#plots canvas"), (c) => {
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let inked = 0;
    let hash = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i + 3] > 0) inked++;
      hash = (hash * 31 + d[i] + 7 * d[i + 1] + 13 * d[i + 2] + 17 * d[i + 3]) >>> 0;
    }
    return { inked, hash, size: c.width * c.height };
  });

// "Vision-20261224-010203.jpg" as a local time in ms.
function stampOf(name) {
  const m = /^Vision-(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})\.jpg$/.exec(name);
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number);
  return new Date(y, mo - 1, d, h, mi, s).getTime();
}

async function main() {
  fs.mkdirSync(artefactDir, { recursive: true });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "page-browser-"));
  cleanups.push(async () => fs.rmSync(tmp, { recursive: true, force: true }));
  const downloads = path.join(tmp, "downloads");
  fs.mkdirSync(downloads);

  const source = await startSource();
  const base = "http://127.0.0.1:" + source.port;

  // A certificate for the HTTPS step; the browser trusts its key and nothing else.
  const tls = path.join(tmp, "tls");
  fs.mkdirSync(tls, { mode: 0o700 });
  const cert = path.join(tls, "cert.pem");
  const key = path.join(tls, "key.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
    "-nodes", "-days", "2", "-subj", "/CN=localhost",
    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key, "-out", cert],
  { stdio: "ignore" });
  const spki = crypto.createHash("sha256")
    .update(new crypto.X509Certificate(fs.readFileSync(cert)).publicKey
      .export({ type: "spki", format: "der" }))
    .digest("base64");

  const browser = await launch(puppeteer, { userDataDir: path.join(tmp, "profile"), height: 860,
    args: ["--ignore-certificate-errors-spki-list=" + spki] });
  cleanups.push(async () => browser.close());

  const problems = [];
  function watch(page, label) {
    page.on("console", (m) => {
      if (m.type() !== "error") return;
      problems.push(label + " console: " + m.text() + " " + JSON.stringify(m.location()));
    });
    page.on("pageerror", (e) => problems.push(label + " script error: " + e.message));
  }
  const page = await browser.newPage();
  watch(page, "page");
  const cdp = await browser.target().createCDPSession();
  await cdp.send("Browser.setDownloadBehavior", {
    behavior: "allow", downloadPath: downloads, eventsEnabled: true,
  });

  await step("the page loads and shows the live picture", async () => {
    await page.goto(base + "/", { waitUntil: "domcontentloaded", timeout: kWaitMs });
    assert.equal(await page.title(), kName);
    await page.waitForFunction(
      (w) => document.getElementById("view").naturalWidth === w, { timeout: kWaitMs }, kWidth);
    const shown = await page.$eval("#view", (v) => ({ w: v.naturalWidth, h: v.naturalHeight }));
    assert.deepEqual(shown, { w: kWidth, h: kHeight });
    assert.equal(await page.$eval("#controls", (e) => e.hidden), false);
    assert.equal(await page.$eval("#plots", (e) => e.hidden), false);
    // No gateway named: no WebRTC choice.
    assert.equal(await page.$eval("#webrtc-views", (e) => e.hidden), true);
  });

  await step("the plots draw and move", async () => {
    // A rate needs two polls.
    const rated = () => !/n\/a/.test(document.querySelector("#plots figure").textContent);
    await page.waitForFunction(rated, { timeout: kWaitMs });
    // A server that measures latency gives latency_ms (its values null until frames go out);
    // one that does not leaves the key out, and the plot says n/a.
    const hasLatency = "latency_ms" in (await stats(base));
    const latencyShown = () => page.$$eval("#plots figcaption", (cs) => cs[1].textContent);
    if (hasLatency) {
      await until("the latency figures", async () => /p50 [\d.]+ ms/.test(await latencyShown()));
    }
    const before = await page.evaluate(plotPixels);
    assert.equal(before.length, 4, "fps, latency, viewers and bandwidth plots");
    for (const p of before) assert.ok(p.inked > 0.01 * p.size, "a plot has axes and lines");
    const moving = hasLatency ? [0, 1, 2, 3] : [0, 2, 3];
    await until("every plot with data to change", async () => {
      const now = await page.evaluate(plotPixels);
      return moving.every((i) => now[i].hash !== before[i].hash);
    });
    const caption = await page.$$eval("#plots figcaption", (cs) => cs.map((c) => c.textContent));
    const put = Number(/put ([\d.]+)/.exec(caption[0])[1]);
    assert.ok(put > 0, "frames are put: " + caption[0]);
    assert.match(caption[2], /now 1\b/, "the page's own stream is one viewer");
    if (!hasLatency) assert.match(caption[1], /p50 n\/a.*p99 n\/a/);
    // The page's own stream is sent: more than nothing per second, in the plot and the table.
    const mb = Number(/total ([\d.]+) MB\/s/.exec(caption[3])[1]);
    assert.ok(mb > 0, "bytes are sent: " + caption[3]);
    await until("the viewer's rate in the table", () => page.$$eval("#viewers tbody td",
      (tds) => tds.some((td) => /^[\d.]+ KB\/s$/.test(td.textContent) && parseFloat(td.textContent) > 0)));
  });

  await step("the snapshot button saves a JPEG under a time-stamped name", async () => {
    const tClick = Date.now();
    await page.click("#snapshot");
    const name = await until("the download", () =>
      fs.readdirSync(downloads).find((f) => f.endsWith(".jpg")));
    const tDone = Date.now();
    const stamp = stampOf(name);
    assert.ok(stamp !== null, "name " + name);
    // Whole seconds of the viewer's clock: the click's second or one just after it.
    assert.ok(stamp >= Math.floor(tClick / 1000) * 1000 && stamp <= tDone, "stamp of " + name);
    const file = path.join(downloads, name);
    await until("the download to complete", () => fs.statSync(file).size > 0);
    const bytes = fs.readFileSync(file);
    assert.deepEqual([...bytes.subarray(0, 3)], [0xff, 0xd8, 0xff], "JPEG start");
    assert.deepEqual([...bytes.subarray(-2)], [0xff, 0xd9], "JPEG end");
    const size = await page.evaluate(async (b64) => {
      const data = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([data], { type: "image/jpeg" }));
      return [bitmap.width, bitmap.height];
    }, bytes.toString("base64"));
    assert.deepEqual(size, [kWidth, kHeight]);
    assert.match(await page.$eval("#note", (e) => e.textContent), new RegExp("saved " + name));
  });

  await step("full screen shows the picture alone", async () => {
    // The button follows the fullscreenchange event, which comes after
    // fullscreenElement is set: wait for both.
    await page.click("#fullscreen");
    await page.waitForFunction(() => document.fullscreenElement?.id === "frame" &&
      document.getElementById("fullscreen").textContent === "Exit full screen",
    { timeout: kWaitMs });
    await page.click("#view", { count: 2 });
    await page.waitForFunction(() => document.fullscreenElement === null &&
      document.getElementById("fullscreen").textContent === "Full screen",
    { timeout: kWaitMs });
  });


  // ---- the Camera card: the source's controls, changed on the page and elsewhere
  const row = (name) => "#camera-list [data-control=" + name + "]";
  const controlValues = async () => {
    const r = await fetch(base + "/controls.json", { cache: "no-store" });
    assert.equal(r.status, 200);
    const j = await r.json();
    return Object.fromEntries(j.controls.map((c) => [c.name, c.value]));
  };
  // The picture as drawn: mean brightness, and where its detail is (the frame number is drawn
  // at the top left; mirrored, it is at the top right).
  const pictureFigures = () => {
    const v = document.getElementById("view");
    const c = document.createElement("canvas");
    c.width = v.naturalWidth;
    c.height = v.naturalHeight;
    const g = c.getContext("2d");
    g.drawImage(v, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let sum = 0;
    for (let i = 0; i < d.length; i += 4) sum += d[i];
    const spread = (x0) => {
      let s = 0, s2 = 0, n = 0;
      for (let y = 0; y < c.height / 8; y++) {
        for (let x = x0; x < x0 + c.width / 4; x++) {
          const p = d[(y * c.width + x) * 4];
          s += p; s2 += p * p; n++;
        }
      }
      return Math.sqrt(s2 / n - (s / n) * (s / n));
    };
    return { mean: sum / (d.length / 4), left: spread(0), right: spread(c.width * 3 / 4) };
  };
  const rowValue = (p, name) => p.$eval(row(name), (el) => {
    const i = el.querySelector("input[type=range], input[type=checkbox], select");
    return i.type === "checkbox" ? (i.checked ? 1 : 0) : Number(i.value);
  });

  await step("the Camera card shows the source's controls", async () => {
    await page.waitForFunction(() => !document.getElementById("camera").hidden &&
      document.querySelectorAll("#camera-list .camera-row").length === 3, { timeout: kWaitMs });
    assert.equal(await rowValue(page, "gain"), 64);
    assert.equal(await rowValue(page, "horizontal_flip"), 0);
    assert.equal(await page.$eval(row("test_pattern") + " select",
      (s) => Array.from(s.options, (o) => o.textContent).join(",")),
    "Disabled,Vertical Bars,Checkerboard");
    assert.equal(await page.$eval(row("gain") + " input[type=number]", (i) => i.value), "64");
  });

  await step("the gain slider and the flip checkbox change the picture", async () => {
    const before = await page.evaluate(pictureFigures);
    assert.ok(before.left > before.right, "the frame number is at the top left: " +
      JSON.stringify(before));
    // The slider moved as a person does it with the keyboard: to its end.
    await page.focus(row("gain") + " input[type=range]");
    await page.keyboard.press("End");
    await until("the server to hold the gain", async () => (await controlValues()).gain === 255);
    assert.equal(await page.$eval(row("gain") + " input[type=number]", (i) => i.value), "255");
    await until("a brighter picture", async () =>
      (await page.evaluate(pictureFigures)).mean > before.mean * 1.5);
    await page.click(row("horizontal_flip") + " input");
    await until("the server to hold the flip", async () =>
      (await controlValues()).horizontal_flip === 1);
    await until("a mirrored picture", async () => {
      const f = await page.evaluate(pictureFigures);
      return f.right > f.left;
    });
    await page.screenshot({ path: path.join(artefactDir, "page-camera.png"), fullPage: true });
  });

  await step("the values stay after a reload, and a second page sees a change", async () => {
    await page.reload({ waitUntil: "domcontentloaded", timeout: kWaitMs });
    await page.waitForFunction(() => !document.getElementById("camera").hidden,
      { timeout: kWaitMs });
    await until("the reloaded card", async () => (await rowValue(page, "gain")) === 255 &&
      (await rowValue(page, "horizontal_flip")) === 1);
    const second = await browser.newPage();
    watch(second, "second page");
    await second.goto(base + "/", { waitUntil: "domcontentloaded", timeout: kWaitMs });
    await second.waitForFunction(() => !document.getElementById("camera").hidden,
      { timeout: kWaitMs });
    await second.select(row("test_pattern") + " select", "2");
    await until("the first page to show the second one's change", async () =>
      (await rowValue(page, "test_pattern")) === 2);
    // A change from another client (no page at all) shows as well.
    const r = await fetch(base + "/controls", { method: "POST",
      headers: { "Content-Type": "application/json" }, body: JSON.stringify({ gain: 100 }) });
    assert.equal(r.status, 200);
    assert.equal((await r.json()).gain, 100);
    await until("both pages to show gain 100", async () =>
      (await rowValue(page, "gain")) === 100 && (await rowValue(second, "gain")) === 100);
    await second.close();
  });

  await step("reset puts every control back to its default; save is refused here", async () => {
    await page.click("#camera-reset");
    await until("the defaults on the server and the page", async () => {
      const v = await controlValues();
      return v.gain === 64 && v.horizontal_flip === 0 && v.test_pattern === 0 &&
        (await rowValue(page, "gain")) === 64 && (await rowValue(page, "horizontal_flip")) === 0;
    });
    // This source keeps no settings file: the button says so instead of failing quietly.
    const mark = problems.length;
    await page.click("#camera-save");
    await until("the refusal", async () =>
      /cannot save/.test(await page.$eval("#camera-note", (e) => e.textContent)));
    for (const p of problems.splice(mark)) assert.match(p, /status of 501 .*controls\/save/, p);
  });

  await step("a screenshot of the page", async () => {
    await sleep(3000); // a few more seconds on the plots
    await page.screenshot({ path: path.join(artefactDir, "page.png"), fullPage: true });
  });

  await step("the page shows a stall when frames stop and clears when they resume", async () => {
    source.send("pause");
    await page.waitForFunction(() => {
      const st = document.getElementById("stall");
      return !st.hidden && /No new frames/.test(st.textContent) &&
        document.getElementById("state").className === "stalled";
    }, { timeout: kWaitMs });
    await page.screenshot({ path: path.join(artefactDir, "page-stalled.png") });
    source.send("resume");
    await page.waitForFunction(() => document.getElementById("stall").hidden &&
      document.getElementById("state").className === "live", { timeout: kWaitMs });
  });

  await step("each choice switches the live view to a matching stream", async () => {
    const half = { w: kWidth / 2, h: kHeight / 2 };
    // Each choice adds to the ones before; the server must see one stream viewer with all of them.
    const choices = [
      { select: "#size", value: half.w + "x" + half.h,
        holds: (v) => v.width === half.w && v.height === half.h },
      { select: "#quality", value: "20", holds: (v) => v.quality === 20 },
      { select: "#rate", value: "5", holds: (v) => v.fps_cap === 5 },
    ];
    const held = [];
    for (const c of choices) {
      await page.select(c.select, c.value);
      held.push(c.holds);
      await until("the server to serve " + c.select + " " + c.value, async () => {
        const vs = streamViewers(await stats(base));
        return vs.length === 1 && held.every((h) => h(vs[0]));
      });
    }
    await page.waitForFunction(
      (w) => document.getElementById("view").naturalWidth === w, { timeout: kWaitMs }, half.w);

    // The page's address keeps the choices: a reload shows the same stream and choices.
    const src = await page.$eval("#view", (v) => v.getAttribute("src"));
    assert.equal(src, "stream.mjpg?fps=5&compression=20&resolution=" + half.w + "x" + half.h);
    await page.reload({ waitUntil: "domcontentloaded", timeout: kWaitMs });
    assert.equal(await page.$eval("#view", (v) => v.getAttribute("src")), src);
    const shown = await page.$$eval("#controls select", (ss) => ss.map((s) => s.value));
    assert.deepEqual(shown, ["20", half.w + "x" + half.h, "5"]);
    await page.waitForFunction(
      (w) => document.getElementById("view").naturalWidth === w, { timeout: kWaitMs }, half.w);

    // Back to the defaults: the parameters leave the URL and the full frame comes back.
    await page.select("#size", "");
    await page.select("#quality", "");
    await page.select("#rate", "");
    assert.equal(await page.$eval("#view", (v) => v.getAttribute("src")), "stream.mjpg");
    await page.waitForFunction(
      (w) => document.getElementById("view").naturalWidth === w, { timeout: kWaitMs }, kWidth);
    assert.equal(new URL(page.url()).search, "");
  });

  await step("the page reopens the stream when the server comes back", async () => {
    const mark = problems.length;
    source.send("restart");
    const state = (kind) => page.waitForFunction(
      (k) => document.getElementById("state").className === k, { timeout: kWaitMs }, kind);
    await state("offline");
    await state("live");
    await until("the page's stream to be served again", async () => {
      try {
        const vs = streamViewers(await stats(base));
        return vs.length === 1 && vs[0].frames_sent > 0;
      } catch (e) {
        return false; // not back yet
      }
    });
    // While the server was away the browser said so; nothing else went wrong.
    for (const p of problems.splice(mark)) {
      assert.match(p, /^page console: Failed to load resource: net::ERR_/, p);
    }
  });

  await step("without JavaScript the page is the plain picture", async () => {
    const plain = await browser.newPage();
    watch(plain, "no-script page");
    await plain.setJavaScriptEnabled(false);
    await plain.goto(base + "/?compression=50",
      { waitUntil: "domcontentloaded", timeout: kWaitMs });
    await until("the picture", () =>
      plain.$eval("#view", (v) => v.naturalWidth === 1280 && v.getAttribute("src")));
    assert.equal(await plain.$eval("#view", (v) => v.getAttribute("src")),
      "stream.mjpg?compression=50");
    for (const id of ["#controls", "#plots"]) {
      assert.equal(await plain.$eval(id, (e) => getComputedStyle(e).display), "none", id);
    }
    await plain.screenshot({ path: path.join(artefactDir, "page-no-script.png") });
    await plain.close();
  });

  await step("latency figures and the server's own stall word are shown", async () => {
    // The figures as a server that measures latency and judges stalls itself gives them.
    const extra = { latency_ms: { p50: 12.4, p99: 41.6 }, stalled: false, frame_age_ms: 20 };
    const rich = await browser.newPage();
    watch(rich, "page with latency");
    await rich.setRequestInterception(true);
    rich.on("request", async (req) => {
      if (new URL(req.url()).pathname !== "/stats.json") return req.continue();
      try {
        const body = JSON.stringify(Object.assign(await stats(base), extra));
        await req.respond({ status: 200, contentType: "application/json", body });
      } catch (e) {
        await req.abort();
      }
    });
    await rich.goto(base + "/", { waitUntil: "domcontentloaded", timeout: kWaitMs });
    const latency = () => rich.$$eval("#plots figcaption", (cs) => cs[1].textContent);
    await until("the latency figures", async () => /p50 12\.4 ms.*p99 41\.6 ms/.test(await latency()));
    const before = await rich.evaluate(plotPixels);
    await until("the latency plot to move", async () =>
      (await rich.evaluate(plotPixels))[1].hash !== before[1].hash);

    // The server's word wins over the frame counter, which still moves here.
    extra.stalled = true;
    extra.frame_age_ms = 5300;
    await rich.waitForFunction(() => {
      const st = document.getElementById("stall");
      return !st.hidden && /No new frames for 5\.3 s/.test(st.textContent);
    }, { timeout: kWaitMs });
    extra.stalled = false;
    extra.latency_ms = { p50: null, p99: null };
    await rich.waitForFunction(() => document.getElementById("stall").hidden, { timeout: kWaitMs });
    await until("n/a for latency", async () => /p50 n\/a.*p99 n\/a/.test(await latency()));
    await rich.close();
  });

  await step("over HTTPS with credentials the page is live, without the clear-text note", async () => {
    const secure = await startSource({ TAVREL_STREAM_TLS_CERT: cert, TAVREL_STREAM_TLS_KEY: key,
      TAVREL_STREAM_CREDENTIALS: "viewer:s3cret" });
    const tlsPage = await browser.newPage();
    watch(tlsPage, "https page");
    await tlsPage.authenticate({ username: "viewer", password: "s3cret" });
    await tlsPage.goto("https://localhost:" + secure.port + "/",
      { waitUntil: "domcontentloaded", timeout: kWaitMs });
    assert.equal(await tlsPage.title(), kName);
    await tlsPage.waitForFunction(
      (w) => document.getElementById("view").naturalWidth === w, { timeout: kWaitMs }, kWidth);
    // The figures come too (two polls give a rate).
    await tlsPage.waitForFunction(
      () => !/n\/a/.test(document.querySelector("#plots figure").textContent), { timeout: kWaitMs });
    assert.equal(await tlsPage.$("#clear"), null);
    await tlsPage.screenshot({ path: path.join(artefactDir, "page-https.png") });
    await tlsPage.close();
    secure.child.stdin.end();
    await new Promise((resolve) => {
      if (secure.child.exitCode !== null) resolve();
      else secure.child.once("exit", resolve);
    });
  });

  await step("a WebRTC gateway that cannot be reached falls back to MJPEG, saying why", async () => {
    // A loopback port nobody listens on: the gateway refuses at once.
    const closed = await new Promise((resolve) => {
      const srv = require("node:net").createServer().listen(0, "127.0.0.1", () => {
        const p = srv.address().port;
        srv.close(() => resolve(p));
      });
    });
    const gateway = "http://127.0.0.1:" + closed + "/janus";
    const other = await startSource({ TAVREL_WEBRTC_GATEWAY: gateway });
    const mark = problems.length;
    const rtc = await browser.newPage();
    watch(rtc, "page with a gateway");
    await rtc.goto("http://127.0.0.1:" + other.port + "/", { waitUntil: "domcontentloaded",
                                                              timeout: kWaitMs });
    assert.equal(await rtc.$eval("#webrtc-views", (e) => e.hidden), false);
    assert.equal(await rtc.$eval("body", (b) => b.dataset.webrtcGateway), gateway);
    // The view's own plots join the others: bitrate, frames decoded, round trip and jitter.
    assert.match(await rtc.$eval("#plots", (e) => e.textContent),
                 /WebRTC received.*WebRTC frames decoded.*WebRTC round trip and jitter/);
    await rtc.click("#webrtc-views input[value=webrtc]");
    await rtc.waitForFunction(() => /^WebRTC unavailable: cannot reach the gateway at /.test(
      document.getElementById("note").textContent), { timeout: kWaitMs });
    const after = await rtc.evaluate(() => ({
      mjpeg: document.querySelector("#webrtc-views input[value=mjpeg]").checked,
      video: document.getElementById("webrtc-video").hidden,
      hash: location.hash,
    }));
    assert.deepEqual(after, { mjpeg: true, video: true, hash: "" });
    await rtc.waitForFunction((w) => {
      const v = document.getElementById("view");
      return !v.hidden && v.naturalWidth === w;
    }, { timeout: kWaitMs }, kWidth);
    await rtc.screenshot({ path: path.join(artefactDir, "page-webrtc-fallback.png") });
    await rtc.close();
    other.child.kill("SIGKILL");
    // The browser reports the refused request; nothing else went wrong.
    for (const p of problems.splice(mark)) {
      assert.match(p, /console: Failed to load resource: net::ERR_CONNECTION_REFUSED/, p);
    }
  });

  await step("no console error on the way", async () => {
    assert.deepEqual(problems, []);
  });

  await browser.close();
  cleanups.pop();
  // The server closes its viewers and stops cleanly once the input ends.
  source.child.stdin.end();
  const code = await new Promise((resolve) => {
    if (source.child.exitCode !== null) resolve(source.child.exitCode);
    else source.child.once("exit", (c, sig) => resolve(sig || c));
  });
  await step("the source stops cleanly", async () => assert.equal(code, 0));
}

finish(main(), "; screenshots in " + artefactDir);
