// What the benchmark watches in the page, installed through WebDriver so that the
// application carries no hook of its own. Every event lands in window.__voiceBench.events
// with its time (Date.now(), the clock the benchmark's own process reads):
//   label        the hands-free button's text changed (e.g. to "Thinking…": end of turn)
//   post/answer  a bridge call left the page / its answer came back (by call number)
//   fetch        the page asked the practice service (/chat, /evaluate, /prepare …)
//   reply-shown  an assistant bubble showed its first character
//   clip         an AudioBufferSourceNode was started: samples handed to the audio output
//
// Runs in the page (app.evaluate); returns what it managed to wrap.
export function installProbe() {
  if (window.__voiceBench) return window.__voiceBench.wrapped;
  const events = [];
  const bench = (window.__voiceBench = { events, wrapped: {} });
  const note = (event) => {
    const noted = { at: Date.now(), ...event };
    events.push(noted);
    return noted;
  };

  // Bridge calls: every message is "name\nargs"; a reply {"pending":n} is answered later
  // through __quelvioAnswers.resolve(n, answer).
  const handler = window.webkit?.messageHandlers?.quelvio;
  if (handler) {
    const post = handler.postMessage.bind(handler);
    let serial = 0;
    const wrapper = (message) => {
      const text = String(message);
      const newline = text.indexOf("\n");
      const name = newline < 0 ? text : text.slice(0, newline);
      const own = ++serial;
      const event = { kind: "post", name, own, bytes: text.length };
      if (name === "synthesize" || name === "cancel_transcribe") {
        try {
          const args = JSON.parse(text.slice(newline + 1));
          event.text = args.text;
          event.id = args.id;
        } catch {
          // the page's own message; nothing to note
        }
      }
      if (name === "transcribe") {
        // Only the id, if any: the samples are megabytes.
        const match = /"id"\s*:\s*"([^"]*)"/.exec(text.slice(-200));
        if (match) event.id = match[1];
      }
      note(event);
      return post(message).then((reply) => {
        const pending = typeof reply === "string" && reply.startsWith('{"pending":') ? JSON.parse(reply).pending : null;
        if (pending === null) note({ kind: "answer", own, name, answer: summary(name, reply) });
        else (bench.pending ??= new Map()).set(pending, { own, name });
        return reply;
      });
    };
    try {
      handler.postMessage = wrapper;
    } catch {
      // read-only: try its prototype below
    }
    if (handler.postMessage !== wrapper) {
      const proto = Object.getPrototypeOf(handler);
      const original = proto.postMessage;
      proto.postMessage = function (message) {
        return this === handler ? wrapper(message) : original.call(this, message);
      };
    }
    bench.wrapped.bridge = true;
  }
  const answers = window.__quelvioAnswers;
  if (answers) {
    const resolve = answers.resolve;
    answers.resolve = (id, answer) => {
      const call = bench.pending?.get(id);
      if (call) {
        bench.pending.delete(id);
        note({ kind: "answer", own: call.own, name: call.name, answer: summary(call.name, answer) });
      }
      return resolve(id, answer);
    };
    bench.wrapped.answers = true;
  }

  // An answer in short: the text of a transcription, the sample count of speech.
  function summary(name, answer) {
    if (typeof answer !== "string") return null;
    if (name === "synthesize") {
      const start = answer.indexOf('"samples":[');
      if (start < 0) return { error: answer.slice(0, 200) };
      const end = answer.indexOf("]", start);
      let samples = end > start + 11 ? 1 : 0;
      for (let i = answer.indexOf(",", start); i >= 0 && i < end; i = answer.indexOf(",", i + 1)) samples++;
      const rate = /"sample_rate"\s*:\s*(\d+)/.exec(answer.slice(end));
      return { samples, rate: rate ? Number(rate[1]) : null };
    }
    return answer.length > 400 ? answer.slice(0, 400) : answer;
  }

  // Requests to the practice service.
  const fetchOriginal = window.fetch;
  window.fetch = function (input, init) {
    const url = typeof input === "string" ? input : (input?.url ?? String(input));
    let path = url;
    try {
      path = new URL(url).pathname;
    } catch {
      // relative
    }
    note({ kind: "fetch", path, method: init?.method ?? "GET" });
    return fetchOriginal.apply(this, arguments);
  };
  bench.wrapped.fetch = true;

  // Samples handed to the audio output.
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (...args) {
    const buffer = this.buffer;
    const clip = note({ kind: "clip", length: buffer ? buffer.length : null, rate: buffer ? buffer.sampleRate : null, endedAt: null });
    this.addEventListener("ended", () => (clip.endedAt = Date.now()));
    return start.apply(this, args);
  };
  bench.wrapped.audio = true;

  // The hands-free label, and each assistant bubble's first character.
  const shown = new WeakSet();
  let label = null;
  const look = () => {
    const now = document.getElementById("hands-free-button")?.textContent ?? null;
    if (now !== label) {
      label = now;
      note({ kind: "label", text: now });
    }
    for (const bubble of document.querySelectorAll("[data-testid=bubble][data-role=assistant]")) {
      if (shown.has(bubble)) continue;
      const text = bubble.textContent.trim();
      if (text === "") continue;
      shown.add(bubble);
      note({ kind: "reply-shown", text: text.slice(0, 80) });
    }
  };
  new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
  look();
  bench.wrapped.page = true;
  return bench.wrapped;
}

/** Runs in the page: the events from index `from` on, without taking them away. */
export function eventsSince(from) {
  return window.__voiceBench.events.slice(from);
}
