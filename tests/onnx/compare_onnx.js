// Runs an exported ONNX graph in onnxruntime on the blocks that
// record_engine_blocks recorded and compares every output with the engine's:
// |onnx - engine| <= tolerance * (1 + |engine|) for every state value and
// logit of every block.
//
//   node compare_onnx.js RUNTIME_DIR MODEL.onnx BLOCKS_BASE
//
// RUNTIME_DIR holds node_modules/onnxruntime-node (install_runtime.sh).
// BLOCKS_BASE.json names the tensors and their shapes; BLOCKS_BASE.f32 holds,
// per block, the inputs in that order and then the engine's outputs.
'use strict';

const fs = require('fs');
const path = require('path');

// 1e-5, but for the echo canceller's recurrent state. Its network amplifies
// float32 rounding about a hundredfold in some blocks of real speech (7 of
// the 100 here): there no two float32 evaluations agree to 1e-5. Against a
// float64 evaluation of the same blocks the engine is off by up to 2.7e-5,
// onnxruntime by 1.1e-5 and PyTorch (CPU) by 2.4e-5; the engine and
// onnxruntime differ by up to 2.2e-5. A wrong export (gate order, layout,
// normalisation) is off by far more.
const TOLERANCE = { default: 1e-5, aec: { hidden: 4e-5, cell: 4e-5 } };
const tolerance = (path, output) => (TOLERANCE[path] || {})[output] || TOLERANCE.default;

async function main() {
  const [runtimeDir, modelPath, base] = process.argv.slice(2);
  if (!base) {
    console.error('usage: node compare_onnx.js RUNTIME_DIR MODEL.onnx BLOCKS_BASE');
    process.exit(2);
  }
  const ort = require(path.join(path.resolve(runtimeDir), 'node_modules', 'onnxruntime-node'));
  const meta = JSON.parse(fs.readFileSync(base + '.json', 'utf8'));
  const bytes = fs.readFileSync(base + '.f32');
  const values = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);

  const size = (shape) => shape.reduce((a, b) => a * b, 1);
  const perBlock = [...meta.inputs, ...meta.outputs].reduce((n, t) => n + size(t.shape), 0);
  if (values.length !== perBlock * meta.blocks) {
    throw new Error(`${base}.f32: ${values.length} values, ${perBlock * meta.blocks} expected`);
  }

  // One thread: the machine is shared, and the result must not depend on it.
  const session = await ort.InferenceSession.create(modelPath, { intraOpNumThreads: 1, interOpNumThreads: 1 });
  const worst = Object.fromEntries(meta.outputs.map((t) => [t.name, { error: 0, block: -1 }]));
  let at = 0;
  for (let block = 0; block < meta.blocks; ++block) {
    const feeds = {};
    for (const t of meta.inputs) {
      feeds[t.name] = new ort.Tensor('float32', values.slice(at, at + size(t.shape)), t.shape);
      at += size(t.shape);
    }
    const results = await session.run(feeds);
    for (const t of meta.outputs) {
      const engine = values.subarray(at, at + size(t.shape));
      at += size(t.shape);
      const got = results[t.name];
      if (!got || got.data.length !== engine.length || got.dims.join() !== t.shape.join()) {
        throw new Error(`output ${t.name}: shape [${got ? got.dims : 'none'}], [${t.shape}] expected`);
      }
      for (let i = 0; i < engine.length; ++i) {
        const error = Math.abs(got.data[i] - engine[i]) / (1 + Math.abs(engine[i]));
        // NaN counts as the worst error.
        if (!(error <= worst[t.name].error)) worst[t.name] = { error: Number.isNaN(error) ? Infinity : error, block };
      }
    }
  }

  const summary = meta.outputs
    .map((t) => `${t.name} ${worst[t.name].error.toExponential(2)}`)
    .join(', ');
  const failed = meta.outputs.filter((t) => !(worst[t.name].error <= tolerance(meta.path, t.name)));
  console.log(`${path.basename(modelPath)} ${meta.path}: ${meta.blocks} blocks in onnxruntime ` +
              `${ort.env.versions.node}; worst |onnx - engine| / (1 + |engine|): ${summary}`);
  for (const t of failed) {
    console.log(`FAIL: ${t.name} differs by ${worst[t.name].error} (block ${worst[t.name].block}), ` +
                `more than ${tolerance(meta.path, t.name)}`);
  }
  process.exit(failed.length ? 1 : 0);
}

main().catch((e) => {
  console.error(e.message || e);
  process.exit(1);
});
