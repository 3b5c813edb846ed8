// The one object through which the page reaches the native side, window.__QM__. The window injects
// this script at document start into its own pages only (it is not one of the page's files); it
// posts each call to the window's message handler and resolves with the answer, or rejects with the
// error's text alone.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quillmark;
  if (!channel) return;
  const post = (command, args) =>
    channel.postMessage({ command, args }).catch((e) => {
      throw typeof e === "string" ? e : (e && typeof e.message === "string" ? e.message : String(e));
    });
  let dropCallback = null;
  const bridge = Object.freeze({
    invoke: (command, args) => post(String(command), args === undefined ? {} : args),
    dialogOpen: (options) => post("plugin:dialog|open", options === undefined ? {} : options),
    onDragDrop: (callback) => { dropCallback = typeof callback === "function" ? callback : null; },
    _emit: (event) => { if (dropCallback) dropCallback(event); },
  });
  Object.defineProperty(window, "__QM__", { value: bridge, writable: false, configurable: false });
})();
