// A stand-in for the web view's microphone and audio graph, for tests.

import type { AudioEnvironment, CaptureNodeLike, ContextLike, NodeLike, StreamLike } from "./voiceRecorder";

export class FakeNode implements NodeLike {
  readonly connections: NodeLike[] = [];
  disconnected = false;
  constructor(readonly kind: string) {}
  connect(destination: NodeLike) {
    this.connections.push(destination);
    return destination;
  }
  disconnect() {
    this.disconnected = true;
  }
}

export class FakeCaptureNode extends FakeNode implements CaptureNodeLike {
  port: CaptureNodeLike["port"] = { onmessage: null };
  constructor(readonly processorName: string) {
    super("capture");
  }
  /** Delivers one block as the worklet would post it. */
  post(frame: Float32Array) {
    this.port.onmessage?.({ data: frame });
  }
}

export class FakeContext implements ContextLike {
  readonly destination = new FakeNode("destination");
  readonly modules: string[] = [];
  readonly sources: FakeNode[] = [];
  readonly gains: Array<FakeNode & { gain: { value: number } }> = [];
  closed = false;
  failAddModule: Error | null = null;
  readonly audioWorklet = {
    addModule: async (url: string) => {
      if (this.failAddModule) throw this.failAddModule;
      this.modules.push(url);
    },
  };
  constructor(readonly sampleRate: number) {}
  createMediaStreamSource(stream: StreamLike) {
    const source = new FakeNode("source");
    (source as FakeNode & { stream?: StreamLike }).stream = stream;
    this.sources.push(source);
    return source;
  }
  createGain() {
    const gain = Object.assign(new FakeNode("gain"), { gain: { value: 1 } });
    this.gains.push(gain);
    return gain;
  }
  async close() {
    this.closed = true;
  }
}

export class FakeStream implements StreamLike {
  readonly tracks = [
    {
      stopped: false,
      stop() {
        this.stopped = true;
      },
    },
  ];
  getTracks() {
    return this.tracks;
  }
}

export interface FakeAudio extends AudioEnvironment {
  rate: number;
  /** When set, getUserMedia rejects with it. */
  denyWith: unknown;
  /** When set, getUserMedia waits for this before answering. */
  gate: Promise<void> | null;
  failAddModule: Error | null;
  readonly constraints: MediaStreamConstraints[];
  readonly streams: FakeStream[];
  readonly contexts: FakeContext[];
  readonly nodes: FakeCaptureNode[];
  readonly moduleSources: Map<string, string>;
  readonly releasedUrls: string[];
  /** The capture node of the latest recording. */
  lastNode(): FakeCaptureNode;
}

export function fakeAudio(rate = 48_000): FakeAudio {
  let counter = 0;
  const env: FakeAudio = {
    rate,
    denyWith: null,
    gate: null,
    failAddModule: null,
    constraints: [],
    streams: [],
    contexts: [],
    nodes: [],
    moduleSources: new Map(),
    releasedUrls: [],
    async getUserMedia(constraints) {
      env.constraints.push(constraints);
      if (env.gate) await env.gate;
      if (env.denyWith !== null) throw env.denyWith;
      const stream = new FakeStream();
      env.streams.push(stream);
      return stream;
    },
    createContext() {
      const context = new FakeContext(env.rate);
      context.failAddModule = env.failAddModule;
      env.contexts.push(context);
      return context;
    },
    createCaptureNode(_context, name) {
      const node = new FakeCaptureNode(name);
      env.nodes.push(node);
      return node;
    },
    moduleUrl(source) {
      const url = `blob:fake/${++counter}`;
      env.moduleSources.set(url, source);
      return { url, release: () => void env.releasedUrls.push(url) };
    },
    lastNode() {
      const node = env.nodes[env.nodes.length - 1];
      if (!node) throw new Error("no capture node yet");
      return node;
    },
  };
  return env;
}
