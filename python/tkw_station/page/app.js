// The station's page: the operator's tiles, the line's day, a unit's
// history and the supervisor's stations, live through the station's
// stream of changes.

import { call, Refusal } from "./api.js";
import { el, replaced, svg, text, when } from "./dom.js";
import { follow } from "./stream.js";
import { yieldChart } from "./chart.js";

const VIEWS = ["operator", "line", "unit", "supervisor"];
// How soon after a verdict the line's figures are asked again: a burst of
// verdicts is one question.
const FIGURES_AFTER_MS = 1000;
// Other stations' units come through no stream of this one: the figures
// shown are asked again this often.
const FIGURES_EVERY_MS = 30000;

const slots = new Map(); // name -> the slot as the station gave it
const tiles = new Map(); // name -> its tile's elements
let chosen = null;
let figuresTimer = null;

// ------------------------------------------------------------ verdicts

// Each verdict in a word, a colour and a shape of its own: an operator who
// cannot tell red from green reads the word and the shape.
function verdictOf(slot) {
  const v = slot.verdict;
  switch (slot.state) {
    case "ok": return { kind: "ok", word: "OK", shape: "check" };
    case "failed":
      return { kind: "failed", word: v && v.status !== null && v.status !== undefined
        ? "FAILED " + v.status : "FAILED", shape: "cross" };
    case "stopped": return { kind: "stopped", word: "STOPPED", shape: "square" };
    case "flashing": return { kind: "flashing", word: slot.stopping ? "STOPPING" : "FLASHING", shape: "ring" };
    case "missing": return { kind: "missing", word: "NO PORT", shape: "dash" };
    default: return { kind: "idle", word: "READY", shape: "dot" };
  }
}

function shape(name) {
  const box = { viewBox: "0 0 40 40", class: "shape", "aria-hidden": "true" };
  switch (name) {
    case "check":
      return svg("svg", box, svg("circle", { cx: 20, cy: 20, r: 18 }),
        svg("path", { d: "M10 21l7 7 13-15", class: "mark" }));
    case "cross":
      return svg("svg", box, svg("path", { d: "M20 2l18 18-18 18L2 20z" }),
        svg("path", { d: "M13 13l14 14M27 13L13 27", class: "mark" }));
    case "square":
      return svg("svg", box, svg("rect", { x: 4, y: 4, width: 32, height: 32 }),
        svg("path", { d: "M13 13h14v14H13z", class: "mark" }));
    case "ring":
      return svg("svg", box, svg("circle", { cx: 20, cy: 20, r: 15, class: "ring" }));
    case "dash":
      return svg("svg", box, svg("path", { d: "M6 20h28", class: "ring" }));
    default:
      return svg("svg", box, svg("circle", { cx: 20, cy: 20, r: 6 }));
  }
}

// ------------------------------------------------------------ tiles

function tileFor(name) {
  let tile = tiles.get(name);
  if (tile) return tile;
  const parts = {
    name: el("span", { class: "slot-name" }),
    label: el("span", { class: "label" }),
    shape: el("span", { class: "shape-box" }),
    word: el("span", { class: "word" }),
    phase: el("div", { class: "phase" }),
    fill: el("div", { class: "fill" }),
    percent: el("span", { class: "percent" }),
    left: el("span", { class: "left" }),
    message: el("div", { class: "message" }),
    warning: el("div", { class: "warning" }),
    start: el("button", { type: "button", class: "start" }, "Start"),
    stop: el("button", { type: "button", class: "stop" }, "Stop"),
    retry: el("button", { type: "button", class: "retry" }, "Retry"),
  };
  parts.bar = el("div", { class: "bar", role: "progressbar", "aria-valuemin": 0, "aria-valuemax": 100 }, parts.fill);
  parts.root = el("article", { class: "tile", tabindex: 0, "data-slot": name },
    el("div", { class: "head" }, parts.name, parts.label),
    el("div", { class: "verdict" }, parts.shape, parts.word),
    parts.phase,
    el("div", { class: "progress" }, parts.bar, el("div", { class: "numbers" }, parts.percent, parts.left)),
    parts.message, parts.warning,
    el("div", { class: "actions" }, parts.start, parts.stop, parts.retry));
  parts.root.addEventListener("click", (event) => {
    if (event.target.closest("button")) return;
    choose(name);
  });
  parts.start.addEventListener("click", () => start(name, takeLabel()));
  parts.stop.addEventListener("click", () => act("POST", "/api/slots/" + encodeURIComponent(name) + "/stop"));
  parts.retry.addEventListener("click", () => act("POST", "/api/slots/" + encodeURIComponent(name) + "/retry"));
  parts.shown = {};
  tiles.set(name, parts);
  return parts;
}

// A text, a class or an attribute changed only when it differs: a tile
// redrawn for its progress costs the browser nothing for the rest of it.
function put(node, value) {
  const wanted = String(value);
  if (node.textContent !== wanted) node.textContent = wanted;
}

function setOnce(tile, key, value, apply) {
  if (tile.shown[key] === value) return;
  tile.shown[key] = value;
  apply(value);
}

function draw(slot) {
  const t = tileFor(slot.slot);
  const v = verdictOf(slot);
  setOnce(t, "class", "tile " + v.kind + (chosen === slot.slot ? " chosen" : ""),
    (c) => { t.root.className = c; });
  setOnce(t, "state", slot.state, (s) => { t.root.dataset.state = s; });
  put(t.name, slot.slot);
  put(t.label, slot.label === null || slot.label === undefined ? "no label" : slot.label);
  if (t.shapeName !== v.shape) {
    replaced(t.shape, shape(v.shape));
    t.shapeName = v.shape;
  }
  put(t.word, v.word);
  const p = slot.progress;
  let percent = null;
  if (p) {
    percent = p.total ? Math.min(100, Math.floor((100 * p.sent) / p.total)) : 0;
    put(t.phase, p.phase || "starting");
    put(t.percent, percent + " %");
    put(t.left, p.seconds_left === null || p.seconds_left === undefined
      ? "" : Math.ceil(p.seconds_left) + " s left");
  } else {
    put(t.phase, slot.state === "missing" ? "port " + slot.port + " missing" : "");
    put(t.percent, "");
    put(t.left, "");
  }
  // Drawn as a scale, not a width: the bar moves without laying the tile out.
  setOnce(t, "fill", p ? percent : slot.state === "ok" ? 100 : 0,
    (f) => { t.fill.style.transform = "scaleX(" + f / 100 + ")"; });
  setOnce(t, "valuenow", percent, (n) => {
    if (n === null) t.bar.removeAttribute("aria-valuenow");
    else t.bar.setAttribute("aria-valuenow", n);
  });
  const verdict = slot.verdict;
  put(t.message, verdict && verdict.message ? verdict.message : "");
  put(t.warning, slot.warning || (verdict && verdict.warning) || "");
  t.start.disabled = slot.state === "flashing" || slot.state === "missing";
  t.stop.disabled = slot.state !== "flashing";
  t.retry.disabled = slot.state !== "failed";
}

// tkw says its progress four times a second: a tile's progress is drawn
// no more often than that, whatever the number of slots, and a change of
// its state (started, a verdict) at once. Each drawing is a frame the
// browser lays out and paints, the tab's main cost.
const DRAW_EVERY_MS = 250;
const dirty = new Set();
let drawTimer = null;

function drawSoon(name, now) {
  dirty.add(name);
  if (now) drawDirty();
  else if (drawTimer === null) drawTimer = setTimeout(drawDirty, DRAW_EVERY_MS);
}

function drawDirty() {
  if (drawTimer !== null) clearTimeout(drawTimer);
  drawTimer = null;
  for (const name of dirty) {
    const slot = slots.get(name);
    if (slot) draw(slot);
  }
  dirty.clear();
}

function drawAll() {
  dirty.clear();
  const container = document.getElementById("tiles");
  const wanted = [...slots.keys()];
  for (const name of [...tiles.keys()]) {
    if (!slots.has(name)) {
      tiles.get(name).root.remove();
      tiles.delete(name);
    }
  }
  for (const name of wanted) draw(slots.get(name));
  // In the station's order.
  const order = wanted.map((name) => tiles.get(name).root);
  if (order.some((node, i) => container.children[i] !== node)) replaced(container, ...order);
  if (chosen !== null && !slots.has(chosen)) chosen = null;
  sayChosen();
}

// ------------------------------------------------------------ acting

function notice(message) {
  const box = document.getElementById("notice");
  box.textContent = message || "";
  box.hidden = !message;
}

async function act(method, path, body) {
  try {
    const answer = await call(method, path, body);
    notice("");
    if (answer && answer.slot) {
      slots.set(answer.slot, answer);
      drawAll();
    }
    return answer;
  } catch (error) {
    notice(error instanceof Refusal ? error.message : "The station cannot be reached.");
    return null;
  }
}

function takeLabel() {
  const field = document.getElementById("scan-field");
  const label = field.value.trim();
  field.value = "";
  return label;
}

function start(name, label) {
  return act("POST", "/api/slots/" + encodeURIComponent(name) + "/start", label ? { label } : {});
}

async function retryFailed() {
  const answer = await act("POST", "/api/retry");
  if (answer && answer.started && !answer.started.length) notice("No slot has failed.");
}

function nextIdle() {
  for (const slot of slots.values()) {
    if (slot.state !== "flashing" && slot.state !== "missing") return slot.slot;
  }
  return null;
}

function choose(name) {
  chosen = chosen === name ? null : name;
  drawAll();
}

function sayChosen() {
  document.getElementById("chosen").textContent =
    chosen === null ? "starts the next idle slot" : "starts slot " + chosen;
}

function startChosen(label) {
  // The slot chosen, else the first that is neither flashing nor missing.
  const name = chosen !== null ? chosen : nextIdle();
  if (name === null) {
    notice("No slot is free.");
    return;
  }
  chosen = null;
  start(name, label);
}

function keys(event) {
  if (event.ctrlKey || event.altKey || event.metaKey) return;
  const inField = event.target instanceof HTMLInputElement;
  if (inField) {
    if (event.key === "Escape") event.target.blur();
    return;
  }
  if (current() !== "operator" || document.getElementById("token-dialog").open) return;
  if (/^[0-9]$/.test(event.key)) {
    const names = [...slots.keys()];
    // The slot of that name, else the digit's place on the screen.
    const name = slots.has(event.key) ? event.key : names[(Number(event.key) + 9) % 10];
    if (name !== undefined) choose(name);
    event.preventDefault();
  } else if (event.key === "Enter") {
    startChosen("");
    event.preventDefault();
  } else if (event.key === "r" || event.key === "R") {
    retryFailed();
    event.preventDefault();
  }
}

// ------------------------------------------------------------ line

async function lineFigures() {
  let line;
  try {
    line = await call("GET", "/api/line");
  } catch (error) {
    text("line-firmware", error instanceof Refusal ? error.message : "The station cannot be reached.");
    return;
  }
  text("line-count", line.count);
  text("line-good", line.good);
  text("line-failed", line.failed);
  text("line-yield", line.yield === null ? null : line.yield + " %");
  const f = line.firmware || {};
  text("line-firmware", [f.name || "the firmware tkw carries", f.crc ? "CRC " + f.crc : null,
    f.package ? "package " + f.package : null].filter(Boolean).join(", "));
  replaced(document.querySelector("#line-failures tbody"), ...line.failures.map((r) =>
    el("tr", {}, el("td", {}, r.status === null ? "–" : r.status), el("td", {}, r.message || ""),
      el("td", { class: "number" }, r.count))));
  replaced(document.querySelector("#line-last tbody"), ...line.last.map((r) =>
    el("tr", { class: r.result }, el("td", {}, when(r.started_at)), el("td", {}, r.slot || ""),
      el("td", {}, r.label || ""), el("td", {}, resultWord(r)), el("td", {}, r.message || ""),
      el("td", { class: "number" }, r.seconds === null ? "" : r.seconds.toFixed(1)))));
}

function resultWord(r) {
  if (r.result === "ok") return "OK";
  if (r.result === "failed") return r.status === null ? "FAILED" : "FAILED " + r.status;
  return String(r.result || "").toUpperCase();
}

function figuresSoon() {
  if (current() !== "line" || figuresTimer !== null) return;
  figuresTimer = setTimeout(() => {
    figuresTimer = null;
    lineFigures();
  }, FIGURES_AFTER_MS);
}

// ------------------------------------------------------------ a unit

async function unitHistory(event) {
  event.preventDefault();
  const q = document.getElementById("unit-field").value.trim();
  if (!q) return;
  const said = document.getElementById("unit-said");
  const body = document.querySelector("#unit-records tbody");
  let found;
  try {
    found = await call("GET", "/api/units?q=" + encodeURIComponent(q));
  } catch (error) {
    said.textContent = error instanceof Refusal ? error.message : "The station cannot be reached.";
    replaced(body);
    return;
  }
  said.textContent = found.records.length + " records of " + found.query +
    (found.shared ? ", on every station" : ", on this station");
  replaced(body, ...found.records.map((r) => el("tr", { class: r.result },
    el("td", {}, when(r.started_at)), el("td", {}, r.station), el("td", {}, r.slot || ""),
    el("td", {}, r.label || ""), el("td", {}, r.device_id || r.device || ""),
    el("td", {}, [r.firmware_name, r.firmware_version, r.firmware_crc].filter(Boolean).join(" ")),
    el("td", {}, resultWord(r), r.message ? el("div", { class: "small" }, r.message) : null),
    el("td", {}, el("pre", {}, r.ati || "")))));
}

// ------------------------------------------------------------ supervisor

async function supervisor() {
  const said = document.getElementById("supervisor-said");
  let seen;
  try {
    seen = await call("GET", "/api/stations");
  } catch (error) {
    said.textContent = error instanceof Refusal ? error.message : "The station cannot be reached.";
    return;
  }
  said.textContent = seen.shared ? seen.stations.length + " stations, today " + seen.day + " (UTC)"
    : "The records are this station's own: only " + seen.this_station + " is in them.";
  replaced(document.querySelector("#supervisor-stations tbody"), ...seen.stations.map((s) => {
    const f = s.last_failure;
    return el("tr", { "data-station": s.station }, el("td", {}, s.station),
      el("td", { class: "number" }, s.count),
      el("td", { class: "number" }, s.yield === null ? "–" : s.yield + " %"),
      el("td", {}, f ? [when(f.started_at), "slot " + (f.slot || "–"), f.label || "",
        f.status === null ? "" : "status " + f.status, f.message || ""].filter(Boolean).join(" · ") : "none"),
      el("td", {}, when(s.last_heard)));
  }));
  replaced(document.getElementById("supervisor-chart"), yieldChart(seen.days));
}

// ------------------------------------------------------------ views

function current() {
  const wanted = location.hash.replace("#", "");
  return VIEWS.includes(wanted) ? wanted : "operator";
}

function show() {
  const view = current();
  for (const name of VIEWS) {
    document.getElementById(name).hidden = name !== view;
    document.getElementById("nav-" + name).classList.toggle("here", name === view);
  }
  if (view === "line") lineFigures();
  if (view === "supervisor") supervisor();
}

function connected(yes) {
  document.getElementById("banner").hidden = yes;
  document.body.classList.toggle("lost", !yes);
}

function changed(kind, data) {
  if (kind === "state") {
    // The whole state: the station is new, or this page missed too much.
    slots.clear();
    for (const slot of data.slots) slots.set(slot.slot, slot);
    text("station", data.station);
    document.title = data.station + " · tkw-station";
    drawAll();
    figuresSoon();
  } else if (kind === "slot") {
    const before = slots.get(data.slot);
    slots.set(data.slot, data);
    if (before) drawSoon(data.slot, before.state !== data.state || before.attempt !== data.attempt);
    else drawAll();
    if (data.verdict && (!before || before.state !== data.state)) figuresSoon();
  } else if (kind === "removed") {
    slots.delete(data.slot);
    drawAll();
  }
}

function begin() {
  document.addEventListener("keydown", keys);
  window.addEventListener("hashchange", show);
  document.getElementById("scan").addEventListener("submit", (event) => {
    event.preventDefault();
    const label = takeLabel();
    if (label) startChosen(label);
  });
  document.getElementById("retry-all").addEventListener("click", retryFailed);
  setInterval(() => {
    if (document.hidden) return;
    if (current() === "line") lineFigures();
    if (current() === "supervisor") supervisor();
  }, FIGURES_EVERY_MS);
  document.getElementById("unit-form").addEventListener("submit", unitHistory);
  show();
  follow(changed, connected);
}

begin();
