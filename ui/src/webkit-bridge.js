// The page side of the GTK shell's bridge, the one implementation of it: the
// shell injects this file at document start into the top frame of our own
// pages, with the window's label and token in place of the two markers, and
// bridge.ts uses what it sets up as its webkit transport.
(() => {
  if (window.top !== window || !window.webkit || !window.webkit.messageHandlers) return;
  const handler = window.webkit.messageHandlers.odb;
  if (!handler) return;
  // Kept here, so that later changes to window.webkit cannot redirect messages.
  const post = handler.postMessage.bind(handler);
  const label = __ODB_LABEL__;
  const token = __ODB_TOKEN__;
  // Ids carry a per-document prefix so a reply meant for a page that was
  // reloaded meanwhile never settles a call of the new one.
  const documentPrefix = Math.random().toString(36).slice(2) + Date.now().toString(36);
  let nextCall = 1;
  const pending = new Map();
  const listeners = new Map();
  // argsText, when given, is the arguments' JSON text as the page wrote it
  // (a frame's bytes are written faster there than JSON.stringify would).
  const call = (kind, name, args, argsText) => new Promise((resolve, reject) => {
    const id = documentPrefix + ":" + nextCall++;
    pending.set(id, { resolve, reject });
    try {
      // Posted as JSON text: the shell reads only the envelope of it and
      // hands the arguments on as text, however large they are.
      if (argsText === undefined) {
        post(JSON.stringify({ token, id, kind, name, args: args === undefined || args === null ? {} : args }));
      } else {
        if (typeof argsText !== "string") throw "the arguments' text must be a string";
        post(JSON.stringify({ token, id, kind, name }).slice(0, -1) + ',"args":' + argsText + "}");
      }
    } catch (error) {
      pending.delete(id);
      reject(String(error));
    }
  });
  const bridge = {
    transport: "webkit",
    label,
    token,
    invoke: (name, args) => call("invoke", name, args),
    invokeText: (name, argsText) => call("invoke", name, undefined, argsText),
    shell: (name, args) => call("shell", name, args),
    listen: (event, callback) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(callback);
      return () => { const set = listeners.get(event); if (set) set.delete(callback); };
    },
    // Called by the shell: once per call, and for every event.
    reply: (id, ok, value) => {
      const entry = pending.get(id);
      if (!entry) return;
      pending.delete(id);
      if (ok) entry.resolve(value); else entry.reject(value);
    },
    event: (name, payload) => {
      const set = listeners.get(name);
      if (!set) return;
      for (const callback of Array.from(set)) {
        try { callback({ event: name, payload }); } catch (error) { console.error(error); }
      }
    },
  };
  Object.freeze(bridge);
  Object.defineProperty(window, "__ODB__", { value: bridge, writable: false, configurable: false });
})();
