// One worker of the pool: a single-threaded instance of the WebAssembly
// module, which decodes files and holds one band of the loaded image
// between the rounds of an enhancement. Every message carries an id that
// its reply returns; a failure replies with error instead.
'use strict';
importScripts('fracenhance_core.js');

let core = null;
let band = 0; // the band this worker holds, a pointer into the module

const kHistogramBins = 65536;

// Histograms travel as their bins that hold anything: most of the 2^16
// are empty.
function sparse(counts) {
  const bins = [];
  for (let i = 0; i < counts.length; ++i)
    if (counts[i] !== 0)
      bins.push(i);
  return { bins: Uint32Array.from(bins), counts: Float64Array.from(bins, (i) => counts[i]) };
}

function dense({ bins, counts }) {
  const out = new Float64Array(kHistogramBins);
  bins.forEach((bin, i) => { out[bin] = counts[i]; });
  return out;
}

// The module's memory may grow with any call: views are taken afresh.
const bytesAt = (pointer, length) => new Uint8Array(core.HEAPU8.buffer, pointer >>> 0, length);
const wordsAt = (pointer, length) => new Uint16Array(core.HEAPU8.buffer, pointer >>> 0, length);
const doublesAt = (pointer, length) => new Float64Array(core.HEAPU8.buffer, pointer >>> 0, length);
const floatsAt = (pointer, length) => new Float32Array(core.HEAPU8.buffer, pointer >>> 0, length);

// Opaque grey canvas pixels of grey values (16-bit ones by their high byte).
function greyRgba(pixels, shift) {
  const colours = new Uint32Array(pixels.length);
  for (let i = 0; i < pixels.length; ++i)
    colours[i] = 0xff000000 | (0x010101 * (pixels[i] >> shift));
  return colours.buffer;
}

// Copies values into the module's heap for the duration of use(pointer).
function withCopy(values, use) {
  const bytes = new Uint8Array(values.buffer, values.byteOffset, values.byteLength);
  const pointer = core._fe_malloc(bytes.length);
  try {
    bytesAt(pointer, bytes.length).set(bytes);
    return use(pointer);
  } finally {
    core._fe_free(pointer);
  }
}

function withScratch(bytes, use) {
  const pointer = core._fe_malloc(bytes);
  try {
    return use(pointer);
  } finally {
    core._fe_free(pointer);
  }
}

function range(run) {
  return withScratch(8, (out) => {
    const extra = run(out);
    const r = floatsAt(out, 2);
    return { lo: r[0], hi: r[1], extra };
  });
}

const operations = {
  async init({ kernels }) {
    core = await createFracenhanceCore({
      preRun: [(module) => { if (kernels) module.ENV.FRACENHANCE_KERNELS = kernels; }],
    });
    return { kernels: core.UTF8ToString(core._fe_kernel_path()) };
  },

  // The checks before decoding, a claim message so that the pool can time
  // the decoding, then the samples.
  decode({ bytes, depth, maxPixels, rgba }, id) {
    const file = new Uint8Array(bytes);
    return withCopy(file, (data) => withScratch(12, (out) => {
      const dims = () => new Int32Array(core.HEAPU8.buffer, out, 3);
      const probed = core._fe_probe(data, file.length, maxPixels, out);
      const [width, height] = dims();
      if (probed !== 0)
        return { status: probed, width, height };
      postMessage({ id, claim: { width, height, allowMs: core._fe_decode_wall_ms(width * height) } });
      const started = performance.now();
      const status = core._fe_decode(data, file.length, depth, out);
      const decodeMs = performance.now() - started;
      if (status !== 0)
        return { status, width, height, decodeMs };
      const [, , pointer] = dims();
      const n = width * height;
      const samples = depth === 16 ? wordsAt(pointer, n).slice() : bytesAt(pointer, n).slice();
      core._fe_free(pointer);
      const reply = { status: 0, width, height, depth, samples, decodeMs, transfer: [samples.buffer] };
      if (rgba) {
        reply.rgba = greyRgba(samples, depth === 16 ? 8 : 0);
        reply.transfer.push(reply.rgba);
      }
      return reply;
    }));
  },

  band({ depth, width, height, top, rows, sourceTop, sourceRows, samples }) {
    if (band)
      core._fe_band_free(band);
    band = 0;
    const created = core._fe_band_new(depth, width, height, top, rows, sourceTop, sourceRows);
    const room = core._fe_band_samples_room(created);
    const view = depth === 16 ? wordsAt(room, samples.length) : bytesAt(room, samples.length);
    view.set(samples);
    core._fe_band_take(created);
    band = created;
    return {};
  },

  fixed({ alpha }) {
    return range((out) => core._fe_band_fixed(band, alpha, out));
  },

  upper() {
    return sparse(doublesAt(core._fe_band_upper_counts(band), kHistogramBins));
  },

  lower({ upper }) {
    return sparse(withCopy(dense(upper), (p) => doublesAt(core._fe_band_lower_counts(band, p), kHistogramBins)));
  },

  adaptive({ lower }) {
    return withCopy(dense(lower), (p) => range((out) => core._fe_band_adaptive(band, p, out)));
  },

  // The band's results, in spare (the buffer of the last run) when it
  // fits; with rgba also as opaque grey pixels for a canvas.
  stretch({ lo, hi, depth, width, rows, rgba, spare }) {
    const pointer = core._fe_band_stretch(band, lo, hi);
    const n = width * rows;
    const view = depth === 16 ? wordsAt(pointer, n) : bytesAt(pointer, n);
    let pixels;
    if (spare && spare.byteLength === view.byteLength) {
      pixels = new view.constructor(spare);
      pixels.set(view);
    } else {
      pixels = view.slice();
    }
    const sums = depth === 16 ? null : Array.from(doublesAt(core._fe_band_sums(band), 3));
    const reply = { pixels, sums, transfer: [pixels.buffer] };
    if (rgba) {
      reply.rgba = greyRgba(pixels, depth === 16 ? 8 : 0);
      reply.transfer.push(reply.rgba);
    }
    return reply;
  },
};

onmessage = async (event) => {
  const { id, op } = event.data;
  try {
    const reply = await operations[op](event.data, id);
    const transfer = reply.transfer || [];
    delete reply.transfer;
    postMessage({ id, ...reply }, transfer);
  } catch (error) {
    // An abort inside the module (memory exhausted) leaves it unusable:
    // the pool replaces this worker.
    postMessage({ id, error: String(error && error.message || error), fatal: error instanceof WebAssembly.RuntimeError });
  }
};
