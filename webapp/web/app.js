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
    showSetAside(info.build);
    showRelease();
  } catch (err) {
    showMessage("The launcher did not answer: " + err.message, true);
  }
}

// A newer build that never started on this computer was set aside by the launcher, and this one
// came back in its place: say so, without alarm.
async function showSetAside(build) {
  try {
    const res = await fetch("/__progress", { cache: "no-store" });
    const p = await res.json();
    const notice = $("notice");
    notice.textContent = p.setAside > 0
      ? "Build " + p.setAside + " didn't start and was set aside; you are on build " + build + "."
      : "";
    notice.hidden = !(p.setAside > 0);
  } catch (err) {
    // Without the notice the page still works.
  }
}

// The release this install follows: its channel, a build it is required to reach, and the notes of
// the build in force and of the build offered. Notes come from the vendor's update site and are
// shown as text only, never as markup.
async function showRelease() {
  try {
    const res = await fetch("/__release", { cache: "no-store" });
    const r = await res.json();
    const required = $("required");
    required.textContent = r.required > 0
      ? "Build " + r.required + " or newer is required: press Update to install it."
      : "";
    required.hidden = !(r.required > 0);
    $("release-channel").textContent = "Update channel: " + r.channel;
    const showNotes = (which, build, notes, title) => {
      $(which + "-title").textContent = title + " (build " + build + ")";
      $(which + "-notes").textContent = notes;
      $(which + "-title").hidden = $(which + "-notes").hidden = notes === "";
    };
    showNotes("installed", r.installedBuild, r.installedNotes, "What's new in this build");
    const newer = r.offeredBuild > r.installedBuild;
    showNotes("offered", r.offeredBuild, newer ? r.offeredNotes : "", "What the offered build brings");
    $("release").hidden = false;
  } catch (err) {
    // Without the notes the page still works.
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

// While an update request is outstanding the page asks the launcher a few times a second how far
// the run has got and draws it: bytes against the published total when the site gives sizes,
// otherwise files done against files listed.
const PROGRESS_EVERY_MS = 250;

function megabytes(n) {
  return (n / 1048576).toFixed(1) + " MB";
}

function showProgress(p) {
  const bar = $("progress");
  let text = "";
  if (p.phase === "download") {
    if (p.total > 0) {
      bar.max = p.total;
      bar.value = Math.min(p.bytes, p.total);
    } else {
      bar.max = Math.max(p.files, 1);
      bar.value = p.filesDone;
    }
    text = (p.file ? "Downloading " + p.file : "Downloading") + " (file " +
      Math.min(p.filesDone + 1, p.files) + " of " + p.files + ", " + megabytes(p.bytes) +
      (p.total > 0 ? " of " + megabytes(p.total) : "") + ")";
  } else if (p.phase === "install") {
    bar.max = 1;
    bar.value = 1;
    text = "Installing…";
  } else {
    bar.removeAttribute("value"); // indeterminate while the update information is read
    text = "Reading the update information…";
  }
  $("progress-text").textContent = text;
  $("progress-box").hidden = false;
  if (p.phase !== "manifest") showMessage("", false); // the bar says it all until the reply comes
}

function watchProgress() {
  let stopped = false;
  let timer = 0;
  const poll = async () => {
    try {
      const res = await fetch("/__progress", { cache: "no-store" });
      const p = await res.json();
      if (!stopped && p.active) showProgress(p);
    } catch (err) {
      // A missed poll only delays the bar; the update's own reply decides the result.
    }
    if (!stopped) timer = setTimeout(poll, PROGRESS_EVERY_MS);
  };
  poll();
  return () => {
    stopped = true;
    clearTimeout(timer);
    $("progress-box").hidden = true;
  };
}

async function update() {
  const button = $("update");
  button.disabled = true;
  showMessage("Looking for an update…", false);
  const stopProgress = watchProgress();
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
    showRelease();
  } catch (err) {
    showMessage("The launcher did not answer: " + err.message, true);
  } finally {
    stopProgress();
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

// A link to the app (lumero:doc/42) opens the window at #doc/42. The link comes from anywhere (a web
// page, an e-mail, another program): it is shown as text only and never used as markup or an address.
function showLink() {
  const raw = location.hash.slice(1);
  let text = raw;
  try {
    text = decodeURIComponent(raw);
  } catch (err) {
    // a malformed escape: show the link as it came
  }
  $("link").textContent = text;
  $("link-box").hidden = raw === "";
}

$("update").addEventListener("click", update);
window.addEventListener("hashchange", showLink);
// A hidden page says goodbye, which only shortens the wait: the worker's pings go on while the
// window is merely hidden or minimised, and each one restores the full idle limit.
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "hidden") bye();
  else alive();
});
window.addEventListener("pagehide", bye);

showLink();
loadVersion();
startPings();
