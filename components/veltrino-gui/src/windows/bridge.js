// Injected at document start into every page of the program. It is the page's only way
// into the program: commands go out as {cmd, args} messages that are answered with one
// envelope, {"ok": value} or {"err": value}; events come in through _dispatch, which the
// program calls once per event and window, in the order they were sent. The shell
// appends the call with the window's label.
((label) => {
  if (window.__VELTRINO__) return;
  const channel = window.webkit.messageHandlers.veltrino;
  const listeners = new Map();
  let nextListener = 1;

  // The message channel carries no ArrayBuffer: bytes go as base64 text beside the call.
  function base64Of(buffer, offset, length) {
    const bytes = new Uint8Array(buffer, offset, length);
    let binary = "";
    for (let at = 0; at < bytes.length; at += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
    }
    return btoa(binary);
  }

  function messageOf(cmd, args) {
    if (args instanceof ArrayBuffer) return { cmd, args: {}, bytes: base64Of(args, 0, args.byteLength) };
    if (ArrayBuffer.isView(args)) return { cmd, args: {}, bytes: base64Of(args.buffer, args.byteOffset, args.byteLength) };
    return { cmd, args: args === undefined ? {} : args };
  }

  function invoke(cmd, args) {
    return channel.postMessage(messageOf(cmd, args)).then((reply) => {
      if (reply === undefined || reply === null) {
        throw new Error(`no reply to ${cmd}`);
      }
      if (Object.prototype.hasOwnProperty.call(reply, "ok")) return reply.ok;
      // The error value is passed on whole: some are objects, not texts.
      throw reply.err;
    });
  }

  async function listen(event, handler) {
    await invoke("plugin:event|listen", { event });
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => {
      const handlers = listeners.get(event);
      if (handlers) handlers.delete(id);
    };
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event, payload: payload === undefined ? null : payload });
  }

  function fileSrc(path) {
    const segments = String(path).split("/").map((segment) => encodeURIComponent(segment));
    const joined = segments.join("/");
    return `veltrino-file://localhost${joined.startsWith("/") ? "" : "/"}${joined}`;
  }

  function _dispatch(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of Array.from(handlers.values())) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, "__VELTRINO__", {
    value: Object.freeze({ invoke, listen, emit, fileSrc, label, _dispatch }),
    writable: false,
    configurable: false,
  });
})
