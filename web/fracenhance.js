// fracenhance in the browser: the tool's fractional-order enhancement,
// with the tool's pixels, on a pool of Web Workers. Nothing leaves the
// machine. An ES module without dependencies:
//
//   import { enhance, encodePng } from './fracenhance.js';
//   const result = await enhance(fileBytes, { alpha: 0.5 }); // alpha omitted: adaptive
//   const png = await encodePng(result);
//
// The image is cut into bands of rows, one per worker. The statistics that
// span the image are combined from every band before any band is
// stretched: the range of the magnitudes, and in the adaptive mode first
// the median of the local variances, by two rounds of histograms. Each
// band keeps its samples and its planes in its worker between rounds, so
// only counts, ranges and the results travel. No SharedArrayBuffer: the
// page needs no special headers.
import { greyPng } from './png.js';

const here = import.meta.url;

// What a page can hold: the decoder's planes, each worker's band and the
// canvases of the page stay well inside the browser's memory.
export const maxPixels = 100_000_000;
export const maxPixelsText = '100 megapixels';

// The tool's settings that the report names.
const kAlphaMin = 0.3;
const kAlphaMax = 0.9;
const kFilterHalo = 8;
const kVarianceHalo = 3;
const kMinBandRows = 16;

// The reasons of the decoder's statuses, in the tool's words where the
// tool has them.
function failureText(status, width, height) {
  switch (status) {
  case 1: return 'not an image of a known kind';
  case 2: return 'truncated or corrupt data';
  case 3: return 'larger than the pixel limit';
  case 4: return `${width} x ${height} pixels is more than the ${maxPixelsText} the browser page can hold`;
  case 5: return 'TIFF and WebP files are not supported in the browser: use the fracenhance tool';
  case 6: return 'needs more memory than is available';
  default: return 'cannot be read';
  }
}

export class FracenhanceError extends Error {
  constructor(message, code) {
    super(message);
    this.name = 'FracenhanceError';
    this.code = code;
  }
}

// A worker and the replies it owes, by message id.
function startWorker(kernels) {
  const worker = new Worker(new URL('./worker.js', here));
  const pending = new Map();
  let next = 0;
  const handle = { worker, pending, dead: false, kernels: null };
  const failAll = (message) => {
    handle.dead = true;
    for (const { reject } of pending.values())
      reject(new FracenhanceError(message, 'worker'));
    pending.clear();
  };
  worker.onmessage = ({ data }) => {
    const call = pending.get(data.id);
    if (!call)
      return;
    if (data.claim) {
      call.onClaim && call.onClaim(data.claim);
      return;
    }
    pending.delete(data.id);
    if (data.fatal)
      handle.dead = true;
    if (data.error)
      call.reject(new FracenhanceError(data.error, data.fatal ? 'memory' : 'worker'));
    else
      call.resolve(data);
  };
  worker.onerror = (event) => failAll(event.message || 'the worker failed');
  handle.call = (message, transfer = [], onClaim = null) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject, onClaim });
    worker.postMessage({ id, ...message }, transfer);
  });
  handle.end = (message) => {
    worker.terminate();
    failAll(message);
  };
  handle.ready = handle.call({ op: 'init', kernels }).then((r) => { handle.kernels = r.kernels; return handle; });
  return handle;
}

// The smallest span of 0 .. n - 1 holding the mirror of every row of
// [begin, end), mirrored about the edge rows without repeating them.
function reflect(i, n) {
  if (i >= 0 && i < n)
    return i;
  if (n === 1)
    return 0;
  const period = 2 * n - 2;
  let m = i % period;
  if (m < 0)
    m += period;
  return m < n ? m : period - m;
}

function mirroredSpan(begin, end, n) {
  let lo = Math.max(begin, 0), hi = Math.min(end, n);
  if (lo >= hi)
    [lo, hi] = [n, 0];
  for (let c = begin; c < Math.min(end, 0); ++c) {
    lo = Math.min(lo, reflect(c, n));
    hi = Math.max(hi, reflect(c, n) + 1);
  }
  for (let c = Math.max(begin, n); c < end; ++c) {
    lo = Math.min(lo, reflect(c, n));
    hi = Math.max(hi, reflect(c, n) + 1);
  }
  return [lo, hi];
}

// stb_image's grey of a colour: what the tool reads from an RGB file.
function greyOfImageData(image, depth) {
  const n = image.width * image.height;
  const grey = depth === 16 ? new Uint16Array(n) : new Uint8Array(n);
  const d = image.data;
  for (let i = 0; i < n; ++i)
    grey[i] = (d[4 * i] * 77 + d[4 * i + 1] * 150 + d[4 * i + 2] * 29) >> 8;
  return grey;
}

function abortError() {
  return new DOMException('The enhancement was superseded', 'AbortError');
}

// The histograms of the bands added bin by bin; each comes and goes as the
// bins that hold anything (bins, counts).
function sumCounts(parts) {
  const total = new Map();
  for (const { bins, counts } of parts)
    bins.forEach((bin, i) => total.set(bin, (total.get(bin) || 0) + counts[i]));
  const bins = Uint32Array.from([...total.keys()].sort((a, b) => a - b));
  return { bins, counts: Float64Array.from(bins, (bin) => total.get(bin)) };
}

// The measures of the tool: PSNR of the result against the samples and
// the result's coefficient of variation, from the same sums.
function psnrOf(squaredError, count, peak) {
  const mse = squaredError / count;
  return mse < 1e-10 ? 100.0 : 20.0 * Math.log10(peak / Math.sqrt(mse));
}

function contrastOf(sum, sumOfSquares, count) {
  const mean = sum / count;
  if (mean < 1e-8)
    return 0.0;
  return Math.sqrt(Math.max(sumOfSquares / count - mean * mean, 0.0)) / mean;
}

// Squares of 16-bit differences add up beyond 2^53, where the order of
// the additions shows: measured in the plane's order, as the tool does.
function wordMeasures(samples, pixels) {
  let se = 0, sum = 0, squares = 0;
  for (let i = 0; i < pixels.length; ++i) {
    const d = samples[i] - pixels[i];
    se += d * d;
  }
  for (let i = 0; i < pixels.length; ++i) {
    const x = pixels[i];
    sum += x;
    squares += x * x;
  }
  return { psnr: psnrOf(se, pixels.length, 65535), contrast: contrastOf(sum, squares, pixels.length) };
}

// A pool of workers, one per core up to 8 unless workers says otherwise;
// kernels: 'scalar' forces the scalar kernels (the default is SIMD).
// decode, load and run go one after another: a call waits for the one
// before it.
export function createEnhancer({ workers, kernels } = {}) {
  const cores = (typeof navigator !== 'undefined' && navigator.hardwareConcurrency) || 1;
  const count = Math.max(1, Math.min(workers || Math.min(cores, 8), 64));
  let pool = Array.from({ length: count }, () => startWorker(kernels));
  let decoder = null;
  let loaded = null; // the image the bands hold
  let queue = Promise.resolve();

  const serial = (task) => {
    const run = queue.then(task, task);
    queue = run.catch(() => {});
    return run;
  };

  const replaceDead = () => {
    if (pool.some((w) => w.dead)) {
      pool = pool.map((w) => (w.dead ? startWorker(kernels) : w));
      loaded = null; // a new worker holds no band
    }
  };

  // Decodes a file's bytes in a worker of its own, with the tool's checks
  // first; a decoder that runs past the tool's time for the claimed size
  // (or decodeLimitMs) is ended.
  async function decodeFile(bytes, depth, decodeLimitMs, rgba) {
    if (!decoder || decoder.dead)
      decoder = startWorker(kernels);
    const worker = await decoder.ready;
    let timer = null, allow = Infinity;
    const tooLong = () => `decoding took longer than ${(allow / 1000).toFixed(allow < 1000 ? 3 : 0)} s and was stopped`;
    try {
      const reply = await worker.call({ op: 'decode', bytes, depth, maxPixels, rgba }, [bytes], (claim) => {
        allow = decodeLimitMs != null ? decodeLimitMs : claim.allowMs;
        timer = setTimeout(() => worker.end(tooLong()), allow);
      });
      // A reply that the timer did not overtake (this thread was busy) is
      // held to the same limit by the decoder's own clock.
      if (reply.decodeMs > allow)
        throw new FracenhanceError(tooLong(), 'worker');
      if (reply.status !== 0)
        throw new FracenhanceError(failureText(reply.status, reply.width, reply.height), `status-${reply.status}`);
      return { pixels: reply.samples, width: reply.width, height: reply.height, depth, rgba: reply.rgba };
    } finally {
      clearTimeout(timer);
    }
  }

  async function toBuffer(input) {
    if (input instanceof ArrayBuffer)
      return input.slice(0);
    if (ArrayBuffer.isView(input))
      return input.buffer.slice(input.byteOffset, input.byteOffset + input.byteLength);
    if (typeof Blob !== 'undefined' && input instanceof Blob)
      return input.arrayBuffer();
    throw new FracenhanceError('the input must be the bytes of a file or an ImageData', 'input');
  }

  // The grey samples of a file's bytes (ArrayBuffer, typed array, Blob) or
  // of an ImageData, at depth 8 or 16; with rgba (files only) also as
  // opaque canvas pixels, made in the worker.
  function decode(input, { depth = 8, decodeLimitMs, rgba = false } = {}) {
    return serial(async () => {
      if (depth !== 8 && depth !== 16)
        throw new FracenhanceError('depth must be 8 or 16', 'input');
      if (typeof ImageData !== 'undefined' && input instanceof ImageData) {
        if (input.width * input.height > maxPixels)
          throw new FracenhanceError(failureText(4, input.width, input.height), 'status-4');
        return { pixels: greyOfImageData(input, depth), width: input.width, height: input.height, depth };
      }
      return decodeFile(await toBuffer(input), depth, decodeLimitMs, rgba);
    });
  }

  // Hands each worker its band of the image's rows, with the rows around
  // it that its results read. The image stays loaded for every run.
  function load(image) {
    return serial(async () => {
      replaceDead();
      const { width, height, depth, pixels } = image;
      const bands = Math.max(1, Math.min(pool.length, Math.floor(height / kMinBandRows)));
      const parts = [], handed = [];
      for (let b = 0; b < bands; ++b) {
        const top = Math.floor(height * b / bands), bottom = Math.floor(height * (b + 1) / bands);
        const [sourceTop, sourceEnd] = mirroredSpan(top - kFilterHalo, bottom + kVarianceHalo, height);
        const samples = pixels.slice(sourceTop * width, sourceEnd * width);
        parts.push({ worker: pool[b], top, rows: bottom - top });
        await pool[b].ready;
        handed.push(pool[b].call({ op: 'band', depth, width, height, top, rows: bottom - top, sourceTop,
                                   sourceRows: sourceEnd - sourceTop, samples }, [samples.buffer]));
      }
      loaded = null;
      await Promise.all(handed);
      loaded = { width, height, depth, samples: depth === 16 ? pixels : null, parts };
    });
  }

  // Enhances the loaded image: alpha above 0 the fixed order, omitted (or
  // not above 0) adaptive. signal (an AbortSignal) drops the run between
  // rounds. rgba: also each band as canvas pixels (result.bands).
  function run({ alpha, signal, rgba = false } = {}) {
    return serial(async () => {
      if (!loaded)
        throw new FracenhanceError('no image is loaded', 'state');
      const { width, height, depth, parts } = loaded;
      const adaptive = !(alpha > 0);
      const all = (message) => Promise.all(parts.map((p) => {
        if (signal && signal.aborted)
          throw abortError();
        const m = typeof message === 'function' ? message(p) : message;
        return p.worker.call(m, m.spare ? [m.spare] : []);
      }));
      const check = () => { if (signal && signal.aborted) throw abortError(); };
      const t0 = performance.now();
      let ranges;
      if (adaptive) {
        const upper = sumCounts(await all({ op: 'upper' }));
        check();
        const lower = sumCounts(await all({ op: 'lower', upper }));
        check();
        ranges = await all({ op: 'adaptive', lower });
      } else {
        ranges = await all({ op: 'fixed', alpha });
      }
      check();
      let lo = Infinity, hi = -Infinity;
      for (const r of ranges) {
        lo = r.lo < lo ? r.lo : lo;
        hi = r.hi > hi ? r.hi : hi;
      }
      // Each band's buffer of the last run goes back to its worker, which
      // fills it again: a fresh one would be paged in anew on every run.
      const stretched = await all((p) => {
        const spare = p.spare;
        p.spare = null;
        return { op: 'stretch', lo, hi, depth, width, rows: p.rows, rgba, spare };
      });
      const ms = performance.now() - t0;

      const pixels = depth === 16 ? new Uint16Array(width * height) : new Uint8Array(width * height);
      parts.forEach((p, i) => {
        pixels.set(stretched[i].pixels, p.top * width);
        p.spare = stretched[i].pixels.buffer;
      });
      let measures;
      if (depth === 16) {
        measures = wordMeasures(loaded.samples, pixels);
      } else {
        const s = [0, 0, 0];
        for (const { sums } of stretched)
          for (let k = 0; k < 3; ++k)
            s[k] += sums[k];
        const n = width * height;
        measures = { psnr: psnrOf(s[0], n, 255), contrast: contrastOf(s[1], s[2], n) };
      }
      const result = {
        pixels, width, height, depth,
        mode: adaptive ? 'adaptive' : 'fixed',
        alpha: adaptive ? null : alpha,
        orders: adaptive ? [kAlphaMin, kAlphaMax] : null,
        psnr: measures.psnr, contrast: measures.contrast, ms,
        workers: parts.length, kernels: parts[0].worker.kernels,
      };
      if (rgba)
        result.bands = parts.map((p, i) => ({ top: p.top, rows: p.rows, rgba: stretched[i].rgba }));
      return result;
    });
  }

  // The whole enhancement of one input, as the tool's file mode.
  async function enhanceInput(input, { alpha, depth = 8, decodeLimitMs } = {}) {
    const image = await decode(input, { depth, decodeLimitMs });
    await load(image);
    return run({ alpha });
  }

  function terminate() {
    for (const w of pool)
      w.end('the enhancer was terminated');
    if (decoder)
      decoder.end('the enhancer was terminated');
    pool = [];
  }

  return {
    get workers() { return pool.length; },
    ready: () => Promise.all(pool.map((w) => w.ready)),
    decode, load, run, enhance: enhanceInput, terminate,
  };
}

let shared = null;

// The tool's file mode on a file's bytes or an ImageData, on a shared pool:
// { pixels, width, height, mode, alpha, psnr, contrast, ms }.
export function enhance(input, options = {}) {
  if (!shared)
    shared = createEnhancer();
  return shared.enhance(input, options);
}

// The result as a grey PNG file's bytes (8 or 16 bits as the result).
export function encodePng(result) {
  return greyPng(result);
}
