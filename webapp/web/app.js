// The demo page: shows the build in force, keeps the launcher alive while the page is open,
// says goodbye when it is hidden or closed, and asks for updates.
"use strict";

const ALIVE_EVERY_MS = 10000;

const $ = (id) => document.getElementById(id);

function showMessage(text, isError) {
  const el = $("message");
  el.textContent = text;
  el.classList.toggle("error", Boolean(isError));
}

let currentBuild = null;

async function loadVersion() {
  try {
    const res = await fetch("/__version", { cache: "no-store" });
    const info = await res.json();
    $("version").textContent = info.version || "unknown";
    $("build").textContent = String(info.build);
    $("content").textContent = info.content ? "included" : "not included";
    currentBuild = info.build;
    if (info.content) loadSamples(info.build);
  } catch (err) {
    showMessage("The launcher did not answer: " + err.message, true);
  }
}

// Content is served as immutable: every address names the build, so a browser never keeps a
// file from another build under it.
function contentURL(path, build) {
  return "/content/" + path + "?v=" + encodeURIComponent(build);
}

async function loadSamples(build) {
  try {
    const res = await fetch(contentURL("index.json", build));
    if (!res.ok) return;
    const index = await res.json();
    const list = $("sample-list");
    list.replaceChildren();
    for (const item of index.files || []) {
      const li = document.createElement("li");
      const a = document.createElement("a");
      a.href = contentURL(item.path, build);
      a.textContent = item.title + " (" + item.path + ")";
      li.append(a);
      list.append(li);
    }
    $("swatch").src = contentURL("swatch.png", build);
    $("samples").hidden = false;
  } catch (err) {
    // The samples are decoration; the page works without them.
  }
}

function alive() {
  fetch("/__alive", { method: "GET", cache: "no-store" }).catch(() => {});
}

function bye() {
  if (navigator.sendBeacon && navigator.sendBeacon("/__bye")) return;
  fetch("/__bye", { method: "POST", keepalive: true }).catch(() => {});
}

async function update() {
  const button = $("update");
  button.disabled = true;
  showMessage("Looking for an update…", false);
  try {
    const res = await fetch("/__update", { method: "POST", cache: "no-store" });
    const reply = await res.json();
    if (reply.ok && reply.build === currentBuild) {
      showMessage("Lumero is up to date (build " + reply.build + ").", false);
    } else if (reply.ok) {
      showMessage("Build " + reply.build + " is installed. Reloading…", false);
      setTimeout(() => location.reload(), 800);
      return;
    } else {
      showMessage(reply.error || "The update failed.", true);
    }
  } catch (err) {
    showMessage("The launcher did not answer: " + err.message, true);
  }
  button.disabled = false;
}

// Pings come from a worker, whose timers keep their pace while the window is hidden or minimised;
// a page without workers pings from its own timer.
function startPings() {
  try {
    const worker = new Worker("alive-worker.js");
    worker.postMessage({ every: ALIVE_EVERY_MS });
    return;
  } catch (err) {
    alive();
    setInterval(alive, ALIVE_EVERY_MS);
  }
}

$("update").addEventListener("click", update);
// A hidden page says goodbye, which only shortens the wait: the worker's pings go on while the
// window is merely hidden or minimised, and each one restores the full idle limit.
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "hidden") bye();
  else alive();
});
window.addEventListener("pagehide", bye);

loadVersion();
startPings();
