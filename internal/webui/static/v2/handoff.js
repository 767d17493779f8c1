// The terminal hand-off page: leaves once for the host's entry named in
// the page's "handoff-target" block. A reload, a return through history or
// a page already left stays put; the jump keeps a history entry to come
// back to, and runs after the page is painted or, in a background tab that
// paints nothing, after 1.5 s (the ticket lives a minute).
(function () {
  "use strict";
  var block = document.getElementById("handoff-target");
  if (!block) return;
  var target;
  try {
    target = JSON.parse(block.textContent);
  } catch (e) {
    return;
  }
  if (typeof target !== "string" || target === "") return;
  var nav = window.performance && performance.getEntriesByType ? performance.getEntriesByType("navigation")[0] : null;
  if (nav && nav.type && nav.type !== "navigate") return;
  if (history.state && history.state.a0 === "jumped") return;
  var jumped = false;
  function jump() {
    if (jumped) return;
    jumped = true;
    try {
      history.replaceState({ a0: "jumped" }, "");
      history.pushState(null, "");
    } catch (e) {
      // history refused: leave anyway
    }
    location.replace(target);
  }
  requestAnimationFrame(function () {
    setTimeout(jump, 0);
  });
  setTimeout(jump, 1500);
})();
