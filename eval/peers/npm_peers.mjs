// The evaluation's npm peers, run under node on whole sound files, each
// through its package's own code with its own model:
//
//   rnnoise      RNNoise (@echogarden/rnnoise-wasm), 48 kHz
//   rnnoise-new  RNNoise's newer, larger model (@shiguredo/rnnoise-wasm), 48 kHz
//   gtcrn        GTCRN (@sapphi-red/web-noise-suppressor's audio worklet), 16 kHz
//   dtln         DTLN (@vonage/noise-suppression's transformer), 16 kHz
//
//   node npm_peers.mjs list                      the peers installed, one a line
//   node npm_peers.mjs PEER in.wav out.wav [in2.wav out2.wav ...]
//
// Input: mono 16-bit WAV at the peer's rate; output: the same, aligned with
// the input (the peer's latency removed) and of its length. Every file starts
// from a fresh state. The packages are found in VOX_EVAL_NPM_DIR, else
// ${XDG_CACHE_HOME:-~/.cache}/voicekit/eval-npm (eval/peers/install.sh puts
// them there).
//
// How each runs:
// - RNNoise, both: the WebAssembly exports (rnnoise_create with the built-in
//   model, rnnoise_process_frame) on 480-sample frames of float samples on the
//   16-bit scale, as RNNoise's own demo feeds it. Latency 480 samples (one
//   frame), 960 for the newer model (which looks one frame further ahead).
// - GTCRN: the package's worklet file loaded with stand-ins for the
//   AudioWorkletGlobalScope (AudioWorkletProcessor with a port,
//   registerProcessor, sampleRate = 16000) and its processor called as the
//   browser's audio thread calls it, 128-sample quanta of floats in [-1, 1].
// - DTLN: the package has no worklet; its processing code is a WebCodecs
//   transform (NoiseSuppressionTransformer.transform on AudioData). It runs
//   with stand-ins for AudioData, fetch (files instead of its CDN) and
//   location, single-threaded WebAssembly, on AudioData frames of 10 ms (160
//   samples) at 16 kHz, its model's rate, so it resamples nothing. 128-sample
//   frames (a worklet's quantum) come back unprocessed every time: it works on
//   10 ms frames, as a browser's MediaStreamTrackProcessor delivers them. Its
//   first frame comes back as it went in; a later frame that does is an
//   error here, not a silent pass. Now and then (2 of 504 files of a full
//   report, on a busy machine) a fresh instance passes a whole file through
//   unprocessed and the same file runs normally again: such a file is run
//   once more with a new instance before it counts as failed.
// Latencies are measured (an impulse in speech comes back that much later;
// eval/tests/test_npm_peers.py checks every peer's alignment).
import { readFileSync, writeFileSync, existsSync, copyFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL, fileURLToPath } from "node:url";
import { homedir } from "node:os";

const QUANTUM = 128; // an audio worklet's render quantum

function modulesDir() {
  const base = process.env.VOX_EVAL_NPM_DIR ||
    join(process.env.XDG_CACHE_HOME || join(homedir(), ".cache"), "voicekit", "eval-npm");
  return join(base, "node_modules");
}

// ---- WAV ------------------------------------------------------------------

function readWav(path) {
  const b = readFileSync(path);
  if (b.toString("ascii", 0, 4) !== "RIFF" || b.toString("ascii", 8, 12) !== "WAVE") {
    throw new Error(`${path}: not a WAV file`);
  }
  let fmt = null;
  for (let at = 12; at + 8 <= b.length;) {
    const id = b.toString("ascii", at, at + 4);
    const size = b.readUInt32LE(at + 4);
    const body = at + 8;
    if (id === "fmt ") {
      fmt = { format: b.readUInt16LE(body), channels: b.readUInt16LE(body + 2),
              rate: b.readUInt32LE(body + 4), bits: b.readUInt16LE(body + 14) };
    } else if (id === "data") {
      if (!fmt || fmt.format !== 1 || fmt.bits !== 16 || fmt.channels !== 1) {
        throw new Error(`${path}: not mono 16-bit PCM`);
      }
      const count = Math.floor(Math.min(size, b.length - body) / 2);
      const samples = new Int16Array(count);
      for (let i = 0; i < count; i++) samples[i] = b.readInt16LE(body + 2 * i);
      return { rate: fmt.rate, samples };
    }
    at = body + size + (size & 1);
  }
  throw new Error(`${path}: no data chunk`);
}

function writeWav(path, rate, samples) {
  const b = Buffer.alloc(44 + 2 * samples.length);
  b.write("RIFF", 0, "ascii");
  b.writeUInt32LE(36 + 2 * samples.length, 4);
  b.write("WAVEfmt ", 8, "ascii");
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 2, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write("data", 36, "ascii");
  b.writeUInt32LE(2 * samples.length, 40);
  for (let i = 0; i < samples.length; i++) b.writeInt16LE(samples[i], 44 + 2 * i);
  writeFileSync(path, b);
}

// A frame given back as it came: the file is run again once, with a new instance.
class Unprocessed extends Error {}

const toInt16 = (v) => Math.max(-32768, Math.min(32767, Math.round(v)));

// The package's console output (load banners, per-call traces) would drown
// the evaluation's; errors are thrown and reported by main.
async function quietly(fn) {
  const { log, info, warn, error } = console;
  console.log = console.info = console.warn = console.error = () => {};
  try {
    return await fn();
  } finally {
    Object.assign(console, { log, info, warn, error });
  }
}

// ---- the peers --------------------------------------------------------------
// Each: package (folder under node_modules), rate, latency in samples, frame
// (samples per call) and open() -> { process(Float32Array frame on the 16-bit
// scale) -> Float32Array on that scale, close() }.

async function rnnoiseModule(kind, dir) {
  if (kind === "echogarden") {
    const factory = (await import(pathToFileURL(join(dir, "@echogarden/rnnoise-wasm/rnnoise.js")))).default;
    return factory();
  }
  // shiguredo's loader insists on a browser or worker scope.
  globalThis.WorkerGlobalScope ??= class {};
  const { Rnnoise } = await import(pathToFileURL(join(dir, "@shiguredo/rnnoise-wasm/dist/rnnoise.js")));
  return (await Rnnoise.load()).rnnoiseModule;
}

function rnnoisePeer(kind, pkg, latency) {
  return {
    package: pkg, rate: 48000, latency, frame: 480,
    async open(dir) {
      const m = await rnnoiseModule(kind, dir);
      if (m._rnnoise_get_frame_size() !== 480) throw new Error(`${pkg}: frame size is not 480`);
      const state = m._rnnoise_create(0);
      const bytes = 480 * 4;
      const inPtr = m._malloc(bytes), outPtr = m._malloc(bytes);
      return {
        process(frame) {
          m.HEAPF32.set(frame, inPtr >> 2);
          m._rnnoise_process_frame(state, outPtr, inPtr);
          return m.HEAPF32.slice(outPtr >> 2, (outPtr >> 2) + 480);
        },
        close() {
          m._free(inPtr);
          m._free(outPtr);
          m._rnnoise_destroy(state);
        },
      };
    },
  };
}

// The worklet's file run as the browser's AudioWorkletGlobalScope runs it:
// the processor class it registers.
let gtcrnProcessor = null;
async function loadWorklet(path, rate) {
  let registered = null;
  globalThis.sampleRate = rate;
  globalThis.AudioWorkletProcessor = class {
    constructor() {
      this.port = { addEventListener() {}, removeEventListener() {}, postMessage() {}, start() {}, onmessage: null };
    }
  };
  globalThis.registerProcessor = (name, processor) => { registered = processor; };
  await import(pathToFileURL(path));
  if (!registered) throw new Error(`${path}: the worklet registered no processor`);
  return registered;
}

const gtcrn = {
  package: "@sapphi-red/web-noise-suppressor", rate: 16000, latency: 384, frame: QUANTUM,
  async open(dir) {
    const root = join(dir, "@sapphi-red/web-noise-suppressor/dist");
    gtcrnProcessor ??= await loadWorklet(join(root, "gtcrn/workletProcessor.js"), 16000);
    const wasm = readFileSync(join(root, "gtcrn.wasm"));
    const node = new gtcrnProcessor({ processorOptions: {
      wasmBinary: wasm.buffer.slice(wasm.byteOffset, wasm.byteOffset + wasm.length), maxChannels: 1 } });
    for (let waited = 0; !node.processor; waited += 5) {
      if (waited > 30000) throw new Error("gtcrn: the processor did not load its WebAssembly");
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    const input = new Float32Array(QUANTUM), output = new Float32Array(QUANTUM);
    return {
      process(frame) {
        for (let i = 0; i < QUANTUM; i++) input[i] = frame[i] / 32768;
        output.fill(0);
        if (node.process([[input]], [[output]], {}) !== true) throw new Error("gtcrn: process() asked to stop");
        return output.map((v) => v * 32768);
      },
      close() { node.destroy(); },
    };
  },
};

// 10 ms frames, as a browser's MediaStreamTrackProcessor delivers them: the
// transformer returns nothing processed for 128-sample frames.
const DTLN_FRAME = 160;
const dtln = {
  package: "@vonage/noise-suppression", rate: 16000, latency: 544, frame: DTLN_FRAME,
  async open(dir) {
    const assets = join(dir, "@vonage/noise-suppression/dist");
    globalThis.location ??= { href: pathToFileURL(assets + "/").href };
    globalThis.fetch = async (url) => {
      const path = fileURLToPath(new URL(url));
      return new Response(readFileSync(path), {
        headers: { "content-type": path.endsWith(".wasm") ? "application/wasm" : "application/octet-stream" } });
    };
    globalThis.AudioData = class {
      constructor({ data, numberOfChannels, numberOfFrames, sampleRate, timestamp }) {
        Object.assign(this, { data, numberOfChannels, numberOfFrames, sampleRate, timestamp });
      }
      copyTo(destination, { planeIndex }) {
        destination.set(this.data.subarray(planeIndex * this.numberOfFrames, (planeIndex + 1) * this.numberOfFrames));
      }
      close() {}
    };
    // The file is an ES module that its package does not mark as one: node 18
    // (Debian 12's) takes a .js file for CommonJS, so it is imported under an
    // .mjs name beside it (the same folder, for its relative URLs).
    const module = join(assets, "noise-suppression.es.mjs");
    if (!existsSync(module)) copyFileSync(join(assets, "noise-suppression.es.js"), module);
    const { NoiseSuppressionTransformer } = await import(pathToFileURL(module));
    const transformer = new NoiseSuppressionTransformer();
    await transformer.init({ assetsDirBaseUrl: pathToFileURL(assets).href, disableWasmMultiThread: true });
    const wasm = transformer.wasmTransformer;
    const run = wasm.runAlgorithm.bind(wasm);
    // It gives its first frame back as it came (nothing processed yet), and
    // from then on each frame processed; an unprocessed frame after that
    // would be a pass-through the scores must not take for the network's.
    let calls = 0, passedLater = 0;
    wasm.runAlgorithm = (...args) => {
      const size = run(...args);
      if (size <= 0 && calls > 0) passedLater++;
      calls++;
      return size;
    };
    let result = null;
    const controller = { enqueue(data) { result = data; } };
    return {
      async process(frame) {
        const data = new AudioData({ data: frame.map((v) => v / 32767), format: "f32", numberOfChannels: 1,
                                     numberOfFrames: DTLN_FRAME, sampleRate: 16000, timestamp: 0 });
        result = null;
        await transformer.transform(data, controller);
        if (result === null || passedLater > 0) throw new Unprocessed("dtln: a frame came back unprocessed");
        return result.data.map((v) => v * 32767);
      },
      close() {},
    };
  },
};

const PEERS = {
  "rnnoise": rnnoisePeer("echogarden", "@echogarden/rnnoise-wasm", 480),
  "rnnoise-new": rnnoisePeer("shiguredo", "@shiguredo/rnnoise-wasm", 960),
  "gtcrn": gtcrn,
  "dtln": dtln,
};

// ---- files ------------------------------------------------------------------

async function runFile(peer, name, dir, inPath, outPath) {
  const { rate, samples } = readWav(inPath);
  if (rate !== peer.rate) throw new Error(`${inPath}: ${name} runs at ${peer.rate} Hz, the file is at ${rate} Hz`);
  const frames = Math.ceil((samples.length + peer.latency) / peer.frame);
  const padded = new Float32Array(frames * peer.frame);
  padded.set(samples);
  const out = new Float32Array(padded.length);
  for (let attempt = 1; ; attempt++) {
    const instance = await quietly(() => peer.open(dir));
    try {
      await quietly(async () => {
        for (let f = 0; f < frames; f++) {
          const at = f * peer.frame;
          out.set(await instance.process(padded.slice(at, at + peer.frame)), at);
        }
      });
      break;
    } catch (e) {
      if (!(e instanceof Unprocessed) || attempt === 2) throw e;
      process.stderr.write(`npm_peers: ${inPath}: ${e.message}; running it again\n`);
    } finally {
      instance.close();
    }
  }
  const aligned = new Int16Array(samples.length);
  for (let i = 0; i < samples.length; i++) aligned[i] = toInt16(out[i + peer.latency]);
  writeWav(outPath, rate, aligned);
}

async function main(argv) {
  const dir = modulesDir();
  const installed = (name) => existsSync(join(dir, PEERS[name].package, "package.json"));
  if (argv[0] === "list") {
    for (const name of Object.keys(PEERS)) {
      if (!installed(name)) continue;
      const version = JSON.parse(readFileSync(join(dir, PEERS[name].package, "package.json"))).version;
      console.log(`${name} ${PEERS[name].rate} ${PEERS[name].package}@${version}`);
    }
    return 0;
  }
  const [name, ...files] = argv;
  if (!PEERS[name] || files.length === 0 || files.length % 2 !== 0) {
    process.stderr.write("usage: node npm_peers.mjs list | PEER in.wav out.wav [in.wav out.wav ...]\n" +
                         `PEER: ${Object.keys(PEERS).join(", ")}\n`);
    return 2;
  }
  if (!installed(name)) {
    process.stderr.write(`npm_peers: ${PEERS[name].package} is not installed in ${dir} (run eval/peers/install.sh)\n`);
    return 1;
  }
  for (let i = 0; i < files.length; i += 2) await runFile(PEERS[name], name, dir, files[i], files[i + 1]);
  return 0;
}

main(process.argv.slice(2)).then((code) => process.exit(code), (e) => {
  process.stderr.write(`npm_peers: ${e.message ?? e}\n`);
  process.exit(1);
});
