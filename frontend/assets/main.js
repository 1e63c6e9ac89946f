// Stand-in front end: exercises the shell's IPC bridge the way the real page does and shows
// every answer, so a person or a test can read what the shell admitted, refused and emitted.
"use strict";

(function () {
  function show(id, state, text) {
    const el = document.getElementById(id);
    if (!el) return;
    el.dataset.state = state;
    el.textContent = text;
  }

  function errorText(err) {
    if (typeof err === "string") return err;
    if (err && typeof err.message === "string") return err.message;
    return String(err);
  }

  // Bridges differ in whether a handler gets the bare payload or an event record around it.
  function payloadOf(event) {
    if (event && typeof event === "object" && "payload" in event) return event.payload;
    return event;
  }

  function call(ipc, id, command, args) {
    return ipc.invoke(command, args).then(
      (answer) => show(id, "ok", JSON.stringify(answer === undefined ? null : answer)),
      (err) => show(id, "error", errorText(err)),
    );
  }

  // The gateway's status as it is now, then every change as it is announced.
  function gateway(ipc, id) {
    let heard = false;
    return ipc
      .listen("gateway:status-changed", (e) => {
        heard = true;
        show(id, "ok", JSON.stringify(payloadOf(e)));
      })
      .then(() => ipc.invoke("plugin:gateway|get_gateway_info", {}))
      .then(
        (info) => heard || show(id, "ok", JSON.stringify(info)),
        (err) => heard || show(id, "error", errorText(err)),
      );
  }

  function watch(ipc, id, event) {
    let heard = false;
    return ipc
      .listen(event, (e) => {
        heard = true;
        show(id, "ok", JSON.stringify(payloadOf(e)));
      })
      .then(
        () => heard || show(id, "listening", "listening, no event yet"),
        (err) => show(id, "error", errorText(err)),
      );
  }

  // The desktop's own dialogs and the restart, each on a button of the bar.
  function actions(ipc) {
    const result = (p) =>
      p.then(
        (answer) => show("dialog-result", "ok", JSON.stringify(answer === undefined ? null : answer)),
        (err) => show("dialog-result", "error", errorText(err)),
      );
    const on = (id, run) => document.getElementById(id).addEventListener("click", run);
    on("message-button", () =>
      result(ipc.invoke("plugin:dialog|message", { message: "Hello from the front end.", title: "Tessivar" })));
    on("open-button", () => result(ipc.invoke("plugin:dialog|open", { options: { title: "Open a file" } })));
    on("restart-button", () => ipc.invoke("plugin:process|restart", {}));
  }

  function start() {
    show("route", "ok", window.location.pathname);
    const ipc = window.__QUARVEL_IPC__;
    if (!ipc || typeof ipc.invoke !== "function" || typeof ipc.listen !== "function") {
      show("bridge-status", "error", "no IPC bridge");
      for (const id of ["ping-result", "refused-result", "log-result", "gateway-status", "window-state", "dialog-result"]) {
        show(id, "error", "no IPC bridge");
      }
      document.documentElement.dataset.done = "true";
      return;
    }
    show("bridge-status", "ok", "IPC bridge ready");
    actions(ipc);

    Promise.allSettled([
      gateway(ipc, "gateway-status"),
      watch(ipc, "window-state", "plugin:windows:window-state-changed"),
      call(ipc, "ping-result", "plugin:helloworld|ping", { value: "hello" }),
      call(ipc, "refused-result", "plugin:misc|is_online", {}),
      call(ipc, "log-result", "frontend_log", {
        req: { level: "info", target: "stand-in", message: "front end loaded", context: null },
      }),
    ]).then(() => {
      document.documentElement.dataset.done = "true";
    });
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
