// The station's changes as Server-Sent Events, read through fetch rather
// than EventSource: a station beyond loopback wants its token in a header,
// which EventSource cannot send. After a drop the stream is asked again
// with the last id seen, and the station gives what was missed, or the
// whole state when it restarted since.

import { askToken, headers } from "./api.js";

const RETRY_FIRST_MS = 500;
const RETRY_MOST_MS = 5000;
// The station writes at least a comment every 15 s: a stream silent for
// longer went away without a word (a cable pulled, a host powered off).
const SILENT_MS = 35000;

export function follow(onEvent, onConnected) {
  let last = null;
  let wait = RETRY_FIRST_MS;

  async function once() {
    const given = headers({ Accept: "text/event-stream" });
    if (last) given["Last-Event-ID"] = last;
    const abort = new AbortController();
    const response = await fetch("/api/events", { headers: given, cache: "no-store",
      signal: abort.signal });
    if (response.status === 401) {
      await askToken(given.Authorization ? "That token was refused." : "");
      return true;
    }
    if (!response.ok || !response.body) throw new Error("the stream answered " + response.status);
    onConnected(true);
    wait = RETRY_FIRST_MS;
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let heard = Date.now();
    const watch = setInterval(() => {
      if (Date.now() - heard > SILENT_MS) abort.abort();
    }, SILENT_MS / 5);
    try {
      await frames(reader, () => { heard = Date.now(); });
    } finally {
      clearInterval(watch);
    }
    return false;
  }

  async function frames(reader, onHeard) {
    let buffer = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      onHeard();
      buffer += value.replace(/\r\n?/g, "\n");
      let end;
      while ((end = buffer.indexOf("\n\n")) >= 0) {
        const frame = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        let id = null, kind = "message", data = [];
        for (const line of frame.split("\n")) {
          if (line.startsWith(":")) continue;
          const colon = line.indexOf(":");
          const field = colon < 0 ? line : line.slice(0, colon);
          const text = colon < 0 ? "" : line.slice(colon + 1).replace(/^ /, "");
          if (field === "id") id = text;
          else if (field === "event") kind = text;
          else if (field === "data") data.push(text);
        }
        if (!data.length) continue;
        if (id !== null) last = id;
        onEvent(kind, JSON.parse(data.join("\n")));
      }
    }
  }

  (async () => {
    for (;;) {
      try {
        // A token just given: straight back, with it.
        if (await once()) continue;
      } catch (error) {
        // The station went away, or is not there yet: said by the banner.
      }
      onConnected(false);
      await new Promise((resolve) => setTimeout(resolve, wait));
      wait = Math.min(wait * 2, RETRY_MOST_MS);
    }
  })();
}
