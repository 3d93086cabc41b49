// Signs of life from a dedicated worker. Browsers throttle the timers of a hidden page (down to
// about once a minute after a few minutes), which would let the launcher end under a minimised
// window; a worker's timers keep their pace.
"use strict";

let timer = null;

function alive() {
  fetch("/__alive", { cache: "no-store" }).catch(() => {});
}

onmessage = (event) => {
  clearInterval(timer);
  alive();
  timer = setInterval(alive, event.data.every);
};
