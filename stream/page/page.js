(function () {
  "use strict";
  document.documentElement.classList.add("js");

  const kWindowS = 60;      // what the plots show
  const kPollMs = 1000;
  const kStallMs = 2000;    // frames_put standing still this long, when the server does not say
  const kRetryMs = 2000;    // before reopening a stream that failed

  const $ = (id) => document.getElementById(id);
  const view = $("view");
  const frameBox = $("frame");
  const info = document.body.dataset;
  const frameSize = { w: Number(info.width) || 0, h: Number(info.height) || 0 };
  const kDefaultQuality = Number(info.quality);  // the server's, written once there

  // ---- choices: one table per control, value "" is the server's default (left out of the URL)
  const choices = [
    { el: $("quality"), param: "compression", options: [
      ["95", "95 best"], ["", kDefaultQuality + " normal"], ["60", "60"], ["40", "40"], ["20", "20 light"],
      ["5", "5 lightest"]] },
    { el: $("size"), param: "resolution", options: [] },   // from the frame size
    { el: $("rate"), param: "fps", options: [
      ["", "full"], ["30", "30 fps"], ["15", "15 fps"], ["10", "10 fps"], ["5", "5 fps"],
      ["1", "1 fps"]] },
  ];
  const byParam = (p) => choices.find((c) => c.param === p);

  function sizeOptions(w, h) {
    const out = [["", w && h ? "full " + w + "\u00d7" + h : "full"]];
    for (const [d, label] of [[2, "1/2"], [4, "1/4"]]) {
      const sw = Math.round(w / d), sh = Math.round(h / d);
      if (sw >= 1 && sh >= 1) out.push([sw + "x" + sh, label + " " + sw + "\u00d7" + sh]);
    }
    return out;
  }

  function fillSelect(c, wanted) {
    c.el.replaceChildren();
    const opts = c.options.slice();
    // A value given in the page's address that the list lacks is shown as it is.
    if (wanted && !opts.some(([v]) => v === wanted)) {
      opts.push([wanted, wanted.replace("x", "\u00d7")]);
    }
    for (const [value, label] of opts) c.el.add(new Option(label, value, false, value === wanted));
  }

  // The picture's URL, as the server wrote it, holds the viewer's choices; its defaults are "".
  function normalise(param, value) {
    if (value === null) return "";
    if (param === "compression" && Number(value) === kDefaultQuality) return "";
    if (param === "fps" && Number(value) === 0) return "";
    return value;
  }
  const given = new URL(view.src, location.href).searchParams;
  byParam("resolution").options = sizeOptions(frameSize.w, frameSize.h);
  for (const c of choices) fillSelect(c, normalise(c.param, given.get(c.param)));

  // Same order as the server writes it, so a reload shows the same stream.
  function streamUrl() {
    const q = new URLSearchParams();
    for (const param of ["fps", "compression", "resolution"]) {
      const v = byParam(param).el.value;
      if (v) q.set(param, v);
    }
    const qs = q.toString();
    return { stream: "stream.mjpg" + (qs ? "?" + qs : ""),
             page: qs ? "?" + qs : location.pathname };
  }
  for (const c of choices) {
    c.el.addEventListener("change", () => {
      const u = streamUrl();
      view.src = u.stream;
      history.replaceState(null, "", u.page);
    });
  }

  // A stream that breaks (server restarted, too many encodings) is reopened after a pause.
  // A server that went away and came back (robot code restarts often) closed the old stream:
  // the figures answering again reopen it. The extra parameter, which the server ignores, makes
  // it a new load rather than the image the browser already has.
  let retryTimer = 0;
  function reopen() {
    clearTimeout(retryTimer);
    if (webrtc && webrtc.active()) return;  // the WebRTC view shows instead
    const u = streamUrl().stream;
    view.src = u + (u.includes("?") ? "&" : "?") + "reopen=" + Date.now();
  }
  view.addEventListener("error", () => {
    clearTimeout(retryTimer);
    retryTimer = setTimeout(reopen, kRetryMs);
  });

  // ---- snapshot: the latest frame, saved under the stream's name and the viewer's clock
  const note = (text) => { $("note").textContent = text; };
  const pad = (n) => String(n).padStart(2, "0");
  function snapshotName(d) {
    const name = (info.name || "").replace(/[^A-Za-z0-9_.-]+/g, "_") || "snapshot";
    return name + "-" + d.getFullYear() + pad(d.getMonth() + 1) + pad(d.getDate()) + "-" +
      pad(d.getHours()) + pad(d.getMinutes()) + pad(d.getSeconds()) + ".jpg";
  }
  $("snapshot").addEventListener("click", async (ev) => {
    const button = ev.currentTarget;
    button.disabled = true;
    try {
      const r = await fetch("snapshot.jpg", { cache: "no-store" });
      if (!r.ok) throw new Error(r.status === 503 ? "no frame yet" : "HTTP " + r.status);
      const blob = await r.blob();
      const a = document.createElement("a");
      a.href = URL.createObjectURL(blob);
      a.download = snapshotName(new Date());
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 60000);
      note("saved " + a.download + " (" + Math.round(blob.size / 1024) + " KiB)");
    } catch (e) {
      note("snapshot failed: " + e.message);
    } finally {
      button.disabled = false;
    }
  });

  // ---- full screen on the picture alone
  const fsButton = $("fullscreen");
  function toggleFullscreen() {
    if (document.fullscreenElement) document.exitFullscreen();
    else frameBox.requestFullscreen().catch((e) => note("full screen refused: " + e.message));
  }
  if (frameBox.requestFullscreen) {
    fsButton.addEventListener("click", toggleFullscreen);
    frameBox.addEventListener("dblclick", toggleFullscreen);
    document.addEventListener("fullscreenchange", () => {
      fsButton.textContent = document.fullscreenElement ? "Exit full screen" : "Full screen";
    });
  } else {
    fsButton.hidden = true;
  }

  // ---- plots of the last minute, one sample a second
  const plots = [
    { title: "Frames per second", floor: 5, digits: 1, unit: "", series: [
      { key: "fpsIn", label: "put", colour: "#4fb3e8" },
      { key: "fpsOut", label: "sent", colour: "#6fcf7f" }] },
    { title: "Latency put \u2192 sent", floor: 10, digits: 1, unit: " ms", series: [
      { key: "p50", label: "p50", colour: "#e0a040" },
      { key: "p99", label: "p99", colour: "#e06c6c" }] },
    { title: "Viewers", floor: 2, digits: 0, unit: "", step: true, series: [
      { key: "viewers", label: "now", colour: "#b48ce0" }] },
    { title: "Bandwidth sent", floor: 1, digits: 2, unit: " MB/s", series: [
      { key: "mbOut", label: "total", colour: "#e08cc0" }] },
  ];
  // The WebRTC view's own plots, when the page names a gateway (webrtcView below).
  const webrtc = webrtcView();
  if (webrtc) plots.push(...webrtc.plots);
  const withWebrtc = (sample) => (webrtc ? Object.assign(sample, webrtc.sample()) : sample);
  const aside = $("plots");
  for (const p of plots) {
    const fig = document.createElement("figure");
    fig.className = "plot";
    const cap = document.createElement("figcaption");
    const title = document.createElement("span");
    title.className = "title";
    title.textContent = p.title;
    cap.append(title);
    for (const s of p.series) {
      const key = document.createElement("span");
      key.className = "key";
      key.style.setProperty("--colour", s.colour);
      s.value = document.createElement("b");
      s.value.textContent = "n/a";
      key.append(s.label + " ", s.value);
      cap.append(key);
    }
    p.canvas = document.createElement("canvas");
    p.canvas.setAttribute("role", "img");
    p.canvas.setAttribute("aria-label", p.title + ", last minute");
    fig.append(cap, p.canvas);
    aside.insertBefore(fig, $("totals"));
  }

  const samples = [];   // { t (s), fpsIn, fpsOut, p50, p99, viewers, mbOut }; null: not known
  const num = (v) => (typeof v === "number" && isFinite(v) ? v : null);

  function niceCeil(v) {
    const e = Math.pow(10, Math.floor(Math.log10(v)));
    for (const m of [1, 2, 5, 10]) if (m * e >= v) return m * e;
    return 10 * e;
  }
  const fmtAxis = (v) => (Number.isInteger(v) ? String(v) : v.toFixed(1));

  function draw(p, now) {
    const c = p.canvas, dpr = window.devicePixelRatio || 1;
    const w = c.clientWidth, h = c.clientHeight;
    if (!w || !h) return;
    if (c.width !== Math.round(w * dpr) || c.height !== Math.round(h * dpr)) {
      c.width = Math.round(w * dpr);
      c.height = Math.round(h * dpr);
    }
    const g = c.getContext("2d");
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, w, h);
    const left = 30, right = 4, above = 6, below = 16;
    const pw = w - left - right, ph = h - above - below;

    // Some room above the highest value, and never a scale below the plot's floor.
    let top = 0, any = false;
    for (const s of samples) {
      for (const ser of p.series) {
        const v = s[ser.key];
        if (v !== null) { any = true; top = Math.max(top, v); }
      }
    }
    const max = niceCeil(Math.max(p.floor, top * 1.1));
    const x = (t) => left + pw * (1 - (now - t) / kWindowS);
    const y = (v) => above + ph * (1 - Math.min(v, max) / max);

    g.lineWidth = 1;
    g.strokeStyle = "#363b41";
    g.fillStyle = "#8c939a";
    g.font = "11px system-ui, sans-serif";
    g.textAlign = "right";
    g.textBaseline = "middle";
    for (const f of [0, 0.5, 1]) {
      const yy = Math.round(y(max * f)) + 0.5;
      g.beginPath(); g.moveTo(left, yy); g.lineTo(left + pw, yy); g.stroke();
      // Counts have no half values to show.
      if (p.digits > 0 || Number.isInteger(max * f)) g.fillText(fmtAxis(max * f), left - 4, yy);
    }
    g.textBaseline = "top";
    for (const [s, align, label] of [[60, "left", "\u221260 s"], [30, "center", "\u221230 s"],
                                     [0, "right", "now"]]) {
      g.textAlign = align;
      g.fillText(label, x(now - s), above + ph + 3);
    }
    if (!any) {
      g.textAlign = "center";
      g.textBaseline = "middle";
      g.fillText("n/a", left + pw / 2, above + ph / 2);
      return;
    }

    g.save();
    g.beginPath();
    g.rect(left, 0, pw, h);
    g.clip();
    g.lineWidth = 1.5;
    g.lineJoin = "round";
    for (const ser of p.series) {
      g.strokeStyle = ser.colour;
      g.fillStyle = ser.colour;
      g.beginPath();
      let last = null;
      for (const s of samples) {
        const v = s[ser.key];
        // A gap in the polls (a hidden tab, a server that did not answer) is a gap in the line.
        if (v === null || (last && s.t - last.t > 3 * kPollMs / 1000)) last = null;
        if (v === null) continue;
        const X = x(s.t), Y = y(v);
        if (!last) g.moveTo(X, Y);
        else if (p.step) { g.lineTo(X, y(last.v)); g.lineTo(X, Y); }
        else g.lineTo(X, Y);
        last = { t: s.t, v };
      }
      g.stroke();
      const end = samples.length ? samples[samples.length - 1][ser.key] : null;
      if (end !== null) {
        g.beginPath();
        g.arc(x(samples[samples.length - 1].t), y(end), 2.5, 0, 2 * Math.PI);
        g.fill();
      }
    }
    g.restore();
  }

  function showValues() {
    const s = samples[samples.length - 1];
    for (const p of plots) {
      for (const ser of p.series) {
        const v = s ? s[ser.key] : null;
        ser.value.textContent = v === null ? "n/a" : v.toFixed(p.digits) + p.unit;
      }
    }
  }
  function redraw() {
    const now = performance.now() / 1000;
    for (const p of plots) draw(p, now);
  }
  window.addEventListener("resize", redraw);

  // ---- stall state: the server's word when it gives it, else frames_put standing still
  const stateEl = $("state"), stallEl = $("stall");
  let lastPut = null, tAdvanced = 0;
  function stallOf(s, now) {
    const put = num(s.frames_put);
    if (put !== lastPut) { lastPut = put; tAdvanced = now; }
    const first = put === 0;
    if (typeof s.stalled === "boolean") {
      return { stalled: s.stalled, first, ageMs: num(s.frame_age_ms) };
    }
    if (put === null) return { stalled: false };
    const age = (now - tAdvanced) * 1000;
    return { stalled: first || age >= kStallMs, first, ageMs: first ? null : age };
  }
  function showState(kind, text) {
    stateEl.className = kind;
    stateEl.textContent = text;
    stateEl.hidden = false;
  }
  function showStall(st, fpsIn) {
    if (!st.stalled) {
      stallEl.hidden = true;
      showState("live", "live" + (fpsIn !== null ? " \u00b7 " + fpsIn.toFixed(1) + " fps" : ""));
      return;
    }
    stallEl.hidden = false;
    if (st.first) {
      stallEl.textContent = "Waiting for the first frame";
      showState("waiting", "waiting for frames");
    } else {
      stallEl.textContent = "No new frames" +
        (st.ageMs !== null ? " for " + (st.ageMs / 1000).toFixed(1) + " s" : "");
      showState("stalled", "stalled");
    }
  }

  // ---- viewers table
  const kbRate = (b) => (b === null ? "n/a" : (b / 1000).toFixed(b < 10000 ? 1 : 0) + " KB/s");
  function showViewers(list) {
    const body = $("viewers").tBodies[0];
    body.replaceChildren();
    for (const v of list) {
      const row = body.insertRow();
      const size = v.width > 0 ? v.width + "\u00d7" + v.height : "full";
      const fps = num(v.fps);
      for (const cell of [v.address, v.kind, v.quality, size, v.fps_cap > 0 ? v.fps_cap : "\u2013",
                          fps === null ? "n/a" : fps.toFixed(1), kbRate(num(v.bytes_per_s)),
                          v.frames_sent, v.frames_skipped]) {
        row.insertCell().textContent = cell === undefined ? "" : String(cell);
      }
    }
    $("viewers").hidden = list.length === 0;
  }

  let prev = null;
  function take(s, now) {
    // Rates from the counters when the server gives none.
    const rate = (key) => {
      if (!prev || now <= prev.t) return null;
      const a = num(s[key]), b = num(prev.s[key]);
      return a !== null && b !== null && a >= b ? (a - b) / (now - prev.t) : null;
    };
    const fpsIn = num(s.fps_in) !== null ? s.fps_in : rate("frames_put");
    const fpsOut = num(s.fps_out) !== null ? s.fps_out : rate("frames_sent");
    const bytesOut = num(s.bytes_per_s) !== null ? s.bytes_per_s : rate("bytes_sent");
    const lat = s.latency_ms && typeof s.latency_ms === "object" ? s.latency_ms : {};
    const viewers = Array.isArray(s.viewers) ? s.viewers : [];
    samples.push(withWebrtc({ t: now, fpsIn, fpsOut, p50: num(lat.p50), p99: num(lat.p99),
                              viewers: viewers.length,
                              mbOut: bytesOut === null ? null : bytesOut / 1e6 }));
    prev = { t: now, s };

    const w = num(s.width), h = num(s.height);
    if (w > 0 && h > 0 && (w !== frameSize.w || h !== frameSize.h)) {
      frameSize.w = w;
      frameSize.h = h;
      const c = byParam("resolution");
      c.options = sizeOptions(w, h);
      fillSelect(c, c.el.value);
    }
    showStall(stallOf(s, now), fpsIn);
    showViewers(viewers);
    const lf = s.last_frame || {};
    const count = (v) => (num(v) === null ? "n/a" : String(v));
    $("totals").textContent = "frames put " + count(s.frames_put) +
      " \u00b7 encoded " + count(s.frames_encoded) + " \u00b7 sent " + count(s.frames_sent) +
      (lf.width ? " \u00b7 last frame " + lf.width + "\u00d7" + lf.height : "");
  }

  let offline = false;
  function lost(now) {
    samples.push(withWebrtc({ t: now, fpsIn: null, fpsOut: null, p50: null, p99: null,
                              viewers: null, mbOut: null }));
    prev = null;
    offline = true;
    showState("offline", "no answer from the server");
  }

  async function poll() {
    const ctl = new AbortController();
    const guard = setTimeout(() => ctl.abort(), 3 * kPollMs);
    try {
      const r = await fetch("stats.json", { cache: "no-store", signal: ctl.signal });
      if (!r.ok) throw new Error("HTTP " + r.status);
      take(await r.json(), performance.now() / 1000);
      if (offline) {
        offline = false;
        reopen();
      }
    } catch (e) {
      lost(performance.now() / 1000);
    } finally {
      clearTimeout(guard);
    }
    const now = performance.now() / 1000;
    while (samples.length && samples[0].t < now - kWindowS - 2) samples.shift();
    showValues();
    redraw();
    setTimeout(poll, kPollMs);
  }


  // ---- camera: the source's controls, from controls.json; a change goes to POST controls and
  // the row then shows what the device holds. Changes made elsewhere show within a poll.
  (function camera() {
    const kCameraPollMs = 1000;
    const kTypingMs = 1500;   // a row the viewer is working on is not overwritten meanwhile
    const card = $("camera"), list = $("camera-list");
    const cameraNote = (text) => { $("camera-note").textContent = text; };
    const rows = new Map();   // name -> { ctl, el, set(value), inFlight, queued, touched }
    let shape = "";           // the names and kinds shown, to see when the set changes
    let mayChange = false;

    const title = (name) => {
      const t = name.replace(/_0x[0-9a-f]{8}$/, " ($&)").replace(/_/g, " ").replace(/\( /, "(");
      return t.charAt(0).toUpperCase() + t.slice(1);
    };

    async function post(path, body) {
      const r = await fetch(path, { method: "POST", cache: "no-store",
                                    headers: { "Content-Type": "application/json" },
                                    body: JSON.stringify(body) });
      let answer = {};
      try { answer = await r.json(); } catch (e) { answer = {}; }
      if (!r.ok) throw new Error(answer.error || "HTTP " + r.status);
      return answer;
    }

    function showValues(values) {
      for (const [name, v] of Object.entries(values)) {
        const row = rows.get(name);
        if (row) row.set(typeof v === "boolean" ? (v ? 1 : 0) : Number(v));
      }
    }

    // One change at a time per row; the newest wanted value goes next.
    async function change(row, value) {
      row.touched = performance.now();
      if (row.inFlight) { row.queued = value; return; }
      row.inFlight = true;
      try {
        let next = value;
        while (next !== undefined) {
          row.queued = undefined;
          const body = {};
          body[row.ctl.name] = row.ctl.kind === "boolean" ? next !== 0 : next;
          const values = await post("controls", body);
          row.touched = performance.now();
          if (row.queued === undefined) showValues(values);
          next = row.queued;
        }
        cameraNote("");
      } catch (e) {
        cameraNote(title(row.ctl.name) + ": " + e.message);
        refresh();
      } finally {
        row.inFlight = false;
      }
    }

    function makeRow(ctl) {
      const el = document.createElement("div");
      el.className = "camera-row";
      el.dataset.control = ctl.name;
      const name = document.createElement("span");
      name.textContent = title(ctl.name);
      name.title = ctl.name;
      el.append(name);
      const row = { ctl, el, inFlight: false, queued: undefined, touched: 0 };
      const fixed = ctl.read_only || !mayChange;
      if (ctl.kind === "boolean") {
        const box = document.createElement("input");
        box.type = "checkbox";
        box.disabled = fixed;
        box.setAttribute("aria-label", title(ctl.name));
        box.addEventListener("change", () => change(row, box.checked ? 1 : 0));
        el.append(box);
        row.set = (v) => { box.checked = v !== 0; };
      } else if (ctl.kind === "menu") {
        const menu = document.createElement("select");
        menu.disabled = fixed;
        menu.setAttribute("aria-label", title(ctl.name));
        for (const c of ctl.choices || []) menu.add(new Option(c.name, String(c.value)));
        menu.addEventListener("change", () => change(row, Number(menu.value)));
        el.append(menu);
        row.set = (v) => { menu.value = String(v); };
      } else {
        const slider = document.createElement("input");
        slider.type = "range";
        const number = document.createElement("input");
        number.type = "number";
        for (const input of [slider, number]) {
          input.min = ctl.min;
          input.max = ctl.max;
          input.step = ctl.step || 1;
          input.disabled = fixed;
          input.setAttribute("aria-label", title(ctl.name));
        }
        slider.addEventListener("input", () => {
          number.value = slider.value;
          change(row, Number(slider.value));
        });
        number.addEventListener("change", () => {
          const v = Math.round(Number(number.value));
          if (!Number.isFinite(v)) return;
          slider.value = String(v);
          change(row, Math.min(ctl.max, Math.max(ctl.min, v)));
        });
        number.addEventListener("input", () => { row.touched = performance.now(); });
        el.append(slider, number);
        row.set = (v) => { slider.value = String(v); number.value = String(v); };
      }
      if (ctl.inactive) {
        el.classList.add("inactive");
        name.title += " (inactive: another control rules it now)";
      }
      row.set(ctl.value);
      return row;
    }

    function show(answer) {
      const controls = Array.isArray(answer.controls) ? answer.controls : [];
      const newShape = (answer.may_change ? "w" : "r") +
        controls.map((c) => c.name + ":" + c.kind + ":" + c.read_only).join(",");
      if (newShape !== shape) {
        shape = newShape;
        mayChange = answer.may_change === true;
        rows.clear();
        list.replaceChildren();
        for (const ctl of controls) {
          const row = makeRow(ctl);
          rows.set(ctl.name, row);
          list.append(row.el);
        }
        $("camera-reset").disabled = !mayChange;
        $("camera-save").disabled = !mayChange;
        if (!mayChange && controls.length) {
          cameraNote("Shown only: this client may not change the camera");
        }
      }
      const now = performance.now();
      for (const ctl of controls) {
        const row = rows.get(ctl.name);
        if (!row || row.inFlight || now - row.touched < kTypingMs) continue;
        if (document.activeElement && row.el.contains(document.activeElement) &&
            document.activeElement.type === "number") continue;
        row.ctl = ctl;
        row.set(ctl.value);
        row.el.classList.toggle("inactive", !!ctl.inactive);
      }
      card.hidden = controls.length === 0;
    }

    async function refresh() {
      try {
        const r = await fetch("controls.json", { cache: "no-store" });
        if (!r.ok) throw new Error("HTTP " + r.status);
        show(await r.json());
      } catch (e) {
        // A server without controls, or one that is away: the figures say which.
      }
    }

    async function button(ev, path, body, done) {
      const b = ev.currentTarget;
      b.disabled = true;
      try {
        showValues(await post(path, body));
        cameraNote(done);
      } catch (e) {
        cameraNote(e.message);
      } finally {
        b.disabled = !mayChange;
        refresh();
      }
    }
    $("camera-reset").addEventListener("click",
      (ev) => button(ev, "controls?reset=1", {}, "every control is back at its default"));
    $("camera-save").addEventListener("click",
      (ev) => button(ev, "controls/save", {}, "saved: these values come back at the next start"));

    async function loop() {
      await refresh();
      setTimeout(loop, kCameraPollMs);
    }
    loop();
  })();

  // ---- WebRTC view: the stream through a WebRTC gateway (Janus's streaming plugin), spoken to
  // over its HTTP API: create a session, attach the plugin, watch the mountpoint, answer its
  // offer, start; events come by long-poll on the session. The MJPEG stream is closed while it
  // plays: that is the bandwidth it saves. Any failure goes back to MJPEG with one line saying
  // why.
  function webrtcView() {
    const gateway = (info.webrtcGateway || "").replace(/\/+$/, "");
    if (!gateway || !window.RTCPeerConnection) return null;
    const mountpoint = Number(info.webrtcMountpoint) || 1;
    const video = $("webrtc-video");
    const stateLine = $("webrtc-state");
    const kRequestMs = 5000;     // one API request
    const kPictureMs = 10000;    // from asking to the first picture
    const kKeepaliveMs = 25000;  // Janus ends a silent session after 60 s
    const kStatsMs = 1000;

    let run = null;      // the session in progress, or null while MJPEG shows
    let figures = { rtcMbps: null, rtcFps: null, rtcRtt: null, rtcJitter: null };

    const transaction = () => Math.random().toString(36).slice(2, 14);
    async function post(url, body) {
      const ctl = new AbortController();
      const guard = setTimeout(() => ctl.abort(), kRequestMs);
      try {
        // A plain-text body keeps it a simple cross-origin request (no preflight); Janus reads
        // JSON whatever the type says.
        const r = await fetch(url, { method: "POST", cache: "no-store", signal: ctl.signal,
                                     body: JSON.stringify(Object.assign({ transaction: transaction() },
                                                                        body)) });
        if (!r.ok) throw new Error("HTTP " + r.status);
        const j = await r.json();
        if (j.janus === "error") throw new Error((j.error && j.error.reason) || "refused");
        return j;
      } catch (e) {
        throw new Error(e.name === "AbortError" ? "no answer" : e.message);
      } finally {
        clearTimeout(guard);
      }
    }

    function stop(my) {
      if (!my || my.stopped) return;
      my.stopped = true;
      clearInterval(my.keepalive);
      clearInterval(my.statsTimer);
      clearTimeout(my.pictureTimer);
      my.poll.abort();
      if (my.pc) my.pc.close();
      destroy(my);
    }

    // Tells the gateway at once rather than letting the session time out.
    function destroy(my) {
      if (!my.session) return;
      fetch(my.session, { method: "POST", keepalive: true,
                          body: JSON.stringify({ janus: "destroy", transaction: transaction() }) })
        .catch(() => {});
    }

    function fail(my, why) {
      if (run !== my) return;
      showMjpeg();
      note("WebRTC unavailable: " + why + "; showing MJPEG");
    }

    async function events(my) {
      while (!my.stopped) {
        let list;
        try {
          const r = await fetch(my.session + "?maxev=10&rid=" + Date.now(),
                                { cache: "no-store", signal: my.poll.signal });
          if (!r.ok) throw new Error("HTTP " + r.status);
          list = await r.json();
        } catch (e) {
          if (!my.stopped) fail(my, "lost the gateway (" + e.message + ")");
          return;
        }
        for (const ev of Array.isArray(list) ? list : [list]) {
          if (my.stopped) return;
          try {
            await onEvent(my, ev);
          } catch (e) {
            fail(my, e.message);
          }
        }
      }
    }

    async function onEvent(my, ev) {
      if (ev.janus === "event") {
        const data = (ev.plugindata && ev.plugindata.data) || {};
        if (data.error) throw new Error("the gateway: " + data.error);
        if (ev.jsep && ev.jsep.type === "offer") await answer(my, ev.jsep);
        const status = data.result && data.result.status;
        if (status === "stopped") throw new Error("the gateway stopped the stream");
      } else if (ev.janus === "trickle" && my.pc) {
        const c = ev.candidate || {};
        await my.pc.addIceCandidate(c.completed ? null : c).catch(() => {});
      } else if (ev.janus === "hangup") {
        throw new Error("the gateway hung up" + (ev.reason ? " (" + ev.reason + ")" : ""));
      } else if (ev.janus === "error") {
        // The session is gone (timed out while the machine slept, or Janus restarted).
        throw new Error("the gateway: " + ((ev.error && ev.error.reason) || "error"));
      }
    }

    async function answer(my, offer) {
      const pc = new RTCPeerConnection({ iceServers: [] });
      my.pc = pc;
      const pending = [];
      let started = false;
      const trickle = (candidate) =>
        post(my.handle, { janus: "trickle", candidate }).catch(() => {});
      pc.onicecandidate = (e) => {
        const c = e.candidate ? e.candidate.toJSON() : { completed: true };
        if (started) trickle(c);
        else pending.push(c);
      };
      pc.ontrack = (e) => {
        video.srcObject = e.streams[0] || new MediaStream([e.track]);
        video.play().catch(() => {});
      };
      pc.onconnectionstatechange = () => {
        if (pc.connectionState === "failed") {
          fail(my, "no media path to the gateway (ICE failed; the browser must reach it by an " +
                   "address it offers)");
        }
      };
      await pc.setRemoteDescription(offer);
      const local = await pc.createAnswer();
      await pc.setLocalDescription(local);
      await post(my.handle, { janus: "message", body: { request: "start" },
                              jsep: { type: local.type, sdp: local.sdp } });
      started = true;
      for (const c of pending.splice(0)) trickle(c);
    }

    // The first picture: how long a viewer waited, from asking to watch.
    function watchFirstFrame(my) {
      const shown = () => {
        if (my.stopped || my.tFirst) return;
        my.tFirst = performance.now();
        clearTimeout(my.pictureTimer);
        const ms = my.tFirst - my.tWatch;
        video.dataset.firstFrameMs = ms.toFixed(0);
        note("WebRTC: first picture " + (ms / 1000).toFixed(2) + " s after asking");
      };
      if (video.requestVideoFrameCallback) video.requestVideoFrameCallback(shown);
      else video.addEventListener("loadeddata", shown, { once: true });
    }

    async function sampleStats(my) {
      if (!my.pc || my.stopped) return;
      const report = await my.pc.getStats();
      let inbound = null, pairId = null;
      report.forEach((r) => {
        if (r.type === "inbound-rtp" && r.kind === "video") inbound = r;
        if (r.type === "transport" && r.selectedCandidatePairId) pairId = r.selectedCandidatePairId;
      });
      if (!inbound || my.stopped) return;
      const pair = pairId ? report.get(pairId) : null;
      const t = inbound.timestamp, bytes = inbound.bytesReceived || 0;
      const frames = inbound.framesDecoded || 0;
      const last = my.lastStats;
      const dt = last ? (t - last.t) / 1000 : 0;
      figures = {
        rtcMbps: dt > 0 ? (bytes - last.bytes) * 8 / dt / 1e6 : null,
        rtcFps: dt > 0 ? (frames - last.frames) / dt : null,
        rtcRtt: pair && num(pair.currentRoundTripTime) !== null ? pair.currentRoundTripTime * 1000
                                                                : null,
        rtcJitter: num(inbound.jitter) !== null ? inbound.jitter * 1000 : null,
      };
      my.lastStats = { t, bytes, frames };
      Object.assign(video.dataset, { framesDecoded: String(frames), bytesReceived: String(bytes),
                                     statsTime: String(t) });
      const size = inbound.frameWidth ? inbound.frameWidth + "\u00d7" + inbound.frameHeight : "";
      stateLine.textContent = [size, figures.rtcFps !== null ? figures.rtcFps.toFixed(1) + " fps" : "",
        figures.rtcMbps !== null ? Math.round(figures.rtcMbps * 1000) + " kbit/s" : ""]
        .filter(Boolean).join(" \u00b7 ");
    }

    async function start() {
      const my = { stopped: false, poll: new AbortController(), tWatch: performance.now() };
      run = my;
      stateLine.textContent = "connecting to the gateway";
      delete video.dataset.firstFrameMs;
      watchFirstFrame(my);
      // A tab in the background presents nothing, but it decodes: that counts as a picture.
      my.pictureTimer = setTimeout(() => {
        if (my.lastStats && my.lastStats.frames > 0) return;
        fail(my, "no picture within " + kPictureMs / 1000 +
                 " s (is the service sending H.264 to the gateway?)");
      }, kPictureMs);
      try {
        const s = await post(gateway, { janus: "create" });
        my.session = gateway + "/" + s.data.id;
        if (my.stopped) return destroy(my);  // the viewer went back meanwhile
        const h = await post(my.session, { janus: "attach", plugin: "janus.plugin.streaming" });
        if (my.stopped) return;
        my.handle = my.session + "/" + h.data.id;
        my.keepalive = setInterval(() => post(my.session, { janus: "keepalive" }).catch(() => {}),
                                   kKeepaliveMs);
        my.statsTimer = setInterval(() => sampleStats(my).catch(() => {}), kStatsMs);
        events(my);
        await post(my.handle, { janus: "message", body: { request: "watch", id: mountpoint } });
      } catch (e) {
        fail(my, "cannot reach the gateway at " + gateway + " (" + e.message + ")");
      }
    }

    function showMjpeg() {
      stop(run);
      run = null;
      figures = { rtcMbps: null, rtcFps: null, rtcRtt: null, rtcJitter: null };
      video.hidden = true;
      video.srcObject = null;
      stateLine.textContent = "";
      view.hidden = false;
      radios.mjpeg.checked = true;
      for (const id of ["quality", "size", "rate"]) $(id).disabled = false;
      if (location.hash === "#webrtc") history.replaceState(null, "", location.pathname + location.search);
      reopen();
    }

    function showWebrtc() {
      if (run) return;
      radios.webrtc.checked = true;
      // The MJPEG stream is closed: its bandwidth is what this view saves.
      view.removeAttribute("src");
      view.hidden = true;
      video.hidden = false;
      for (const id of ["quality", "size", "rate"]) $(id).disabled = true;
      history.replaceState(null, "", location.pathname + location.search + "#webrtc");
      note("");
      start();
    }

    const radios = {};
    for (const r of document.querySelectorAll("#webrtc-views input[name=view]")) {
      radios[r.value] = r;
      r.addEventListener("change", () => (r.value === "webrtc" ? showWebrtc() : showMjpeg()));
    }
    window.addEventListener("pagehide", () => stop(run));
    $("webrtc-views").hidden = false;

    return {
      active: () => run !== null,
      // This view's figures, for the plots' samples.
      sample: () => figures,
      begin: () => { if (location.hash === "#webrtc") showWebrtc(); },
      plots: [
        // Mbit/s: the axis has room for three characters.
        { title: "WebRTC received", floor: 1, digits: 2, unit: " Mbit/s", series: [
          { key: "rtcMbps", label: "rate", colour: "#4fb3e8" }] },
        { title: "WebRTC frames decoded", floor: 5, digits: 1, unit: "", series: [
          { key: "rtcFps", label: "per s", colour: "#6fcf7f" }] },
        { title: "WebRTC round trip and jitter", floor: 10, digits: 1, unit: " ms", series: [
          { key: "rtcRtt", label: "rtt", colour: "#e0a040" },
          { key: "rtcJitter", label: "jitter", colour: "#e06c6c" }] },
      ],
    };
  }

  $("controls").hidden = false;
  aside.hidden = false;
  if (webrtc) webrtc.begin();
  poll();
})();
